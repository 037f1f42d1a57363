// Hermes's model configuration through its own command line, against the stand-in `hermes`: the
// program search sees only the stand-in's folder and an empty home, and the stand-in records the
// arguments of every run.
#include "core/agents/hermes_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/json_writer.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

constexpr char kProviders[] =
    R"(["openrouter","anthropic","nous","openai-codex","kimi-coding","deepseek","gemini","xai","auto"])";

std::string text(const json::Value& v) { return json::write_value(v); }

class HermesStandIn {
 public:
  HermesStandIn() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
  }

  // Puts the stand-in where the search finds it.
  void install() const {
    std::filesystem::copy_file(std::filesystem::path(testing::kStandInsDir) / "hermes", dir_ / "bin" / "hermes");
  }
  void mode(const std::string& m) const { dir_.write("hermes-mode", m + "\n"); }
  void answer(const std::string& a) const { dir_.write("hermes-answer", a); }

  HermesSettings settings(std::chrono::milliseconds limit = 60s) const {
    return {testing::env_with({{"PATH", (dir_ / "bin").string()}, {"HOME", (dir_ / "home").string()}}), limit};
  }
  // The arguments of each run so far, in order, each run's joined by spaces.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream lines(testing::TempDir::read(dir_ / "hermes-argv"));
    std::string line;
    std::string run;
    while (std::getline(lines, line)) {
      if (line == "--") {
        out.push_back(run);
        run.clear();
      } else {
        run += run.empty() ? line : " " + line;
      }
    }
    return out;
  }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

 private:
  testing::TempDir dir_;
};

TEST(HermesModelConfig, ReadsTheMembersThatPassTheirRules) {
  const struct {
    const char* output;
    const char* config;
  } cases[] = {
      {R"({"provider":"openrouter","default":"moonshotai/kimi-k2","model":"other/model"})",
       R"({"api_mode":null,"base_url":null,"configured":true,"model":"moonshotai/kimi-k2","provider":"openrouter"})"},
      {R"({"default":"has space","model":"claude-sonnet-4.5","api_mode":"chat_completions"})",
       R"({"api_mode":"chat_completions","base_url":null,"configured":true,"model":"claude-sonnet-4.5","provider":null})"},
      {R"({"provider":"OpenRouter","default":"-lead","base_url":"ftp://example.com/x"})",
       R"({"api_mode":null,"base_url":null,"configured":false,"model":null,"provider":null})"},
      {R"({"base_url":"https://user:pw@Example.com:443/api/v1/?q=1#f"})",
       R"({"api_mode":null,"base_url":"https://example.com/api/v1","configured":false,"model":null,"provider":null})"},
      {R"({"base_url":"http://127.0.0.1:8080//"})",
       R"({"api_mode":null,"base_url":"http://127.0.0.1:8080","configured":false,"model":null,"provider":null})"},
      {R"({"base_url":"https://:8080/x"})",
       R"({"api_mode":null,"base_url":null,"configured":false,"model":null,"provider":null})"},
      {"", R"({"api_mode":null,"base_url":null,"configured":false,"model":null,"provider":null})"},
      {R"(["not an object"])", R"({"api_mode":null,"base_url":null,"configured":false,"model":null,"provider":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(read_hermes_model_config(c.output)), c.config) << c.output;
}

TEST(HermesModel, ReportsTheConfigurationHermesPrints) {
  HermesStandIn hermes;
  hermes.install();
  hermes.answer(R"(  {"provider":"nous","default":"default","model":"x/y","base_url":"https://a@b.example/v1/?k=1"})"
                "\n");
  EXPECT_EQ(text(hermes_model_report(hermes.settings())),
            std::string(R"({"api_mode":null,"base_url":"https://b.example/v1","configured":true,"error":null,)") +
                R"("installed":true,"model":"default","provider":"nous","providers":)" + kProviders + "}");
  EXPECT_EQ(hermes.runs(), std::vector<std::string>{"config get model --json"});
}

TEST(HermesModel, SaysWhenHermesIsMissingSilentOrFailing) {
  HermesStandIn missing;
  EXPECT_EQ(text(hermes_model_report(missing.settings())),
            std::string(R"({"configured":false,"error":null,"installed":false,"providers":)") + kProviders + "}");

  HermesStandIn silent;
  silent.install();
  EXPECT_EQ(text(hermes_model_report(silent.settings())),
            std::string(R"({"api_mode":null,"base_url":null,"configured":false,"error":null,"installed":true,)") +
                R"("model":null,"provider":null,"providers":)" + kProviders + "}");

  const std::string did_not_answer =
      std::string(R"({"configured":false,"error":"Hermes did not answer. Run hermes config check, then try again.",)") +
      R"("installed":true,"providers":)" + kProviders + "}";
  const struct {
    const char* mode;
    std::string answer;
  } failures[] = {
      {"exit-1", R"({"provider":"nous"})"},
      {"answer", R"({"provider":"nous"})" + std::string(65536, ' ')},  // past 65536 bytes
      {"answer", "{\"provider\":\"nous\",\"x\":\"\xff\"}"},              // not UTF-8
  };
  for (const auto& f : failures) {
    HermesStandIn failing;
    failing.install();
    failing.mode(f.mode);
    failing.answer(f.answer);
    EXPECT_EQ(text(hermes_model_report(failing.settings())), did_not_answer) << f.mode << " " << f.answer.size();
  }
}

TEST(HermesModel, KillsTheGroupOfAHermesThatNeverEnds) {
  HermesStandIn hermes;
  hermes.install();
  hermes.mode("hang");
  const json::Value report = hermes_model_report(hermes.settings(300ms));
  EXPECT_EQ(text(report),
            std::string(R"({"configured":false,"error":"Hermes did not answer. Run hermes config check, then try again.",)") +
                R"("installed":true,"providers":)" + kProviders + "}");
  int shell = 0;
  int sleeper = 0;
  std::ifstream(hermes.file("hermes-pids")) >> shell >> sleeper;
  ASSERT_GT(shell, 1);
  ASSERT_GT(sleeper, 1);
  testing::wait_until_ended(shell);
  testing::wait_until_ended(sleeper);  // the sleep of Hermes's group ends with the run
}

TEST(HermesSetModel, SetsTheTrimmedProviderAloneThenReadsBack) {
  HermesStandIn hermes;
  hermes.install();
  hermes.answer(R"({"provider":"nous"})");
  auto answer = set_hermes_model(" nous ", std::nullopt, hermes.settings());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("provider")->as_string(), "nous");
  EXPECT_EQ(hermes.runs(), (std::vector<std::string>{"config set model.provider nous", "config get model --json"}));
}

TEST(HermesSetModel, SetsAProviderOutsideTheListAndThenTheModel) {
  HermesStandIn hermes;
  hermes.install();
  auto answer = set_hermes_model("my-gateway", "\tmoonshotai/kimi-k2 ", hermes.settings());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(hermes.runs(), (std::vector<std::string>{"config set model.provider my-gateway",
                                                     "config set model.default moonshotai/kimi-k2",
                                                     "config get model --json"}));
}

TEST(HermesSetModel, RefusesBeforeRunningHermes) {
  HermesStandIn hermes;
  hermes.install();
  const struct {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    const char* message;
  } cases[] = {
      {std::nullopt, std::nullopt, "Name a provider, a model or both."},
      {"  ", "", "Name a provider, a model or both."},
      {"Nous", std::nullopt,
       "A Hermes provider is an id such as openrouter, anthropic or nous (lowercase letters, digits and - . _ :)."},
      {"nous", "kimi k2",
       "A model is an id such as moonshotai/kimi-k2 or claude-sonnet-4.5 (letters, digits and / . _ : -)."},
  };
  for (const auto& c : cases) {
    auto answer = set_hermes_model(c.provider, c.model, hermes.settings());
    ASSERT_FALSE(answer.ok()) << c.message;
    EXPECT_EQ(answer.message(), c.message);
  }
  EXPECT_TRUE(hermes.runs().empty());

  HermesStandIn missing;
  auto answer = set_hermes_model("nous", std::nullopt, missing.settings());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "Hermes is not installed. Install it from hermes-agent.nousresearch.com, then try again.");
}

TEST(HermesSetModel, AFailedSetStopsTheChange) {
  HermesStandIn hermes;
  hermes.install();
  hermes.mode("exit-1");
  auto answer = set_hermes_model("nous", "x/y", hermes.settings());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), kHermesDidNotAnswer);
  EXPECT_EQ(hermes.runs(), std::vector<std::string>{"config set model.provider nous"});
}

}  // namespace
}  // namespace lanternwick
