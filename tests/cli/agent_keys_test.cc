// `lanternwick agents key` and `agents openrouter set` through the real tool: the agents' key of
// "proxy.json", an OpenRouter key saved from standard input, and a saved key written only to a
// pipe, never to a terminal (run under `script`).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/credentials/digest_names.h"
#include "proxy/proxy_record.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

using testing::Tool;

constexpr char kKey[] = "sk-or-v1-cli-saved-key";

class AgentKeysTool : public Tool {};

TEST_F(AgentKeysTool, AgentsKeyIsTheDigestOfTheProxyToken) {
  auto missing = tool({"agents", "key"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Start the desktop app or 'lanternwick serve' once first.\n");
  const std::string token(64, 'c');
  std::filesystem::create_directories(data());
  ASSERT_TRUE(write_proxy_record(data(), ProxyRecord{4242, token}).ok());
  auto given = tool({"agents", "key"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.out, agents_digest_name(token) + "\n");
  EXPECT_EQ(answer(tool({"--json", "agents", "key"})).find("key")->as_string(), agents_digest_name(token));
}

// OpenRouter's catalogue out of reach: the list answers that no models are known.
TEST_F(AgentKeysTool, OpenRouterModelsAnswerWhenTheCatalogueIsOutOfReach) {
  extra_env_["LANTERNWICK_OPENROUTER_BASE"] = "http://127.0.0.1:9";
  auto listed = tool({"op", R"({"operation":"openrouter_models"})"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(answer(listed).find("available")->as_bool(), false) << listed.out;
}

TEST_F(AgentKeysTool, SavedKeyGoesToAPipeOnly) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto saved = tool({"agents", "openrouter", "set", "--key-stdin"}, std::string(kKey) + "\n");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out.find(kKey), std::string::npos);
  // Never from the arguments.
  EXPECT_EQ(refusal(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-argv"})"),
            "An operation that carries a secret is read from standard input only. Run " +
                std::string(testing::kToolPath) + " --data-dir " + data() + " op - and give it there.\n");

  auto piped = tool({"agents", "key", "--service", "openrouter", "--machine", "--to-pipe"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, std::string(kKey) + "\n");
  auto no_slot = tool({"agents", "key", "--service", "openrouter", "--to-pipe"});
  EXPECT_EQ(no_slot.exit_code, 1);
  EXPECT_EQ(no_slot.out, "");

  // On a terminal: nothing of the key, and a refusal.
  const std::string command = std::string(testing::kToolPath) + " --data-dir " + data() +
                              " agents key --service openrouter --machine --to-pipe";
  auto on_terminal = testing::run_child({"/usr/bin/script", "-qec", command, "/dev/null"}, env());
  EXPECT_NE(on_terminal.exit_code, 0);
  EXPECT_EQ(on_terminal.out.find(kKey), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("never to a terminal"), std::string::npos) << on_terminal.out;
  EXPECT_EQ(log().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
