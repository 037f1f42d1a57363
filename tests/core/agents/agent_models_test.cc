// The chosen model in the command line of an agent started on the OpenRouter key.
#include "core/agents/agent_models.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

using Argv = std::vector<std::string>;

TEST(AgentModels, PlaceholderFilledEveryTimeWithItsSurroundings) {
  EXPECT_EQ(fill_model_placeholder("{model}", "z-ai/glm-5.3"), "z-ai/glm-5.3");
  EXPECT_EQ(fill_model_placeholder("openrouter/{model}", "z-ai/glm-5.3"), "openrouter/z-ai/glm-5.3");
  EXPECT_EQ(fill_model_placeholder("{model}:{model}", "m"), "m:m");
  EXPECT_EQ(fill_model_placeholder("--model", "m"), "--model");
  EXPECT_EQ(fill_model_placeholder("{mod}{model", "m"), "{mod}{model");
}

TEST(AgentModels, CatalogCommandLines) {
  Result<OpenRouterLaunch> hermes = catalog_agent_env("hermes");
  ASSERT_TRUE(hermes.ok()) << hermes.message();
  EXPECT_EQ(openrouter_command_line(*hermes, "z-ai/glm-5.3"),
            (Argv{"hermes", "--provider", "openrouter", "-m", "z-ai/glm-5.3"}));
  EXPECT_EQ(openrouter_command_line(*hermes, std::nullopt), (Argv{"hermes"}));

  Result<OpenRouterLaunch> kilo = catalog_agent_env("kilo");
  ASSERT_TRUE(kilo.ok()) << kilo.message();
  const Argv kilo_line = openrouter_command_line(*kilo, "z-ai/glm-5.3");
  ASSERT_GE(kilo_line.size(), 2u);
  EXPECT_EQ(Argv(kilo_line.end() - 2, kilo_line.end()), (Argv{"-m", "openrouter/z-ai/glm-5.3"}));

  OpenRouterLaunch made;
  made.binary = "tool";
  made.args = {"run", "{model}"};
  made.model_flag = {"--model={model}"};
  // `args` are taken as they stand; only the model flags are filled.
  EXPECT_EQ(openrouter_command_line(made, "m"), (Argv{"tool", "run", "{model}", "--model=m"}));
  EXPECT_EQ(openrouter_command_line(made, std::nullopt), (Argv{"tool", "run", "{model}"}));
}

}  // namespace
}  // namespace lanternwick
