// `lanternwick agents anthropic set` and `agents anthropic key` through the real tool, with the
// keys in a real Secret Service: the key goes in on standard input only, and comes out only into
// a pipe.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

using testing::all_files;
using testing::Tool;

const std::string kKey = "sk-ant-api03-named-key-test-0123456789";

TEST_F(Tool, NamedAnthropicKeyInTheNativeStore) {
  ASSERT_EQ(tool({"vault", "use", "native"}).exit_code, 0);
  const auto saved = tool({"--json", "agents", "anthropic", "set", "team-a", "--key-stdin", "--model", "claude-opus-4"},
                          "  " + kKey + "\n");
  EXPECT_EQ(answer(saved).find("model")->as_string(), "claude-opus-4") << saved.out;

  const std::string listed = tool({"op", R"({"operation":"anthropic_keys"})"}).out;
  EXPECT_NE(listed.find(R"("name":"team-a")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("item"), std::string::npos) << listed;

  const auto piped = tool({"agents", "anthropic", "key", "team-a", "--to-pipe"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, kKey + "\n");
  EXPECT_EQ(all_files(data()).find("sk-ant"), std::string::npos);
  EXPECT_EQ(log().find("sk-ant"), std::string::npos);
  EXPECT_NE(log().find(R"("outcome":"saved")"), std::string::npos) << log();

  // On a terminal the tool prints nothing of the key and refuses.
  const auto on_terminal = testing::run_child({"/usr/bin/script", "-qec",
                                      std::string(testing::kToolPath) + " --data-dir " + data() +
                                          " agents anthropic key team-a --to-pipe; echo \"exit=$?\"",
                                      "/dev/null"},
                                     env());
  EXPECT_EQ(on_terminal.out.find("sk-ant"), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("never to a terminal"), std::string::npos) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("exit=1"), std::string::npos) << on_terminal.out;

  // A key given on the command line is refused before anything is saved.
  const std::string on_argv =
      R"({"operation":"anthropic_key_set","name":"team-b","key":")" + kKey + R"("})";
  EXPECT_NE(refusal(on_argv).find("standard input only"), std::string::npos);
  EXPECT_EQ(tool({"op", R"({"operation":"anthropic_keys"})"}).out.find("team-b"), std::string::npos);

  EXPECT_EQ(tool({"agents", "anthropic", "set", "team-b", "--key-stdin"}, "sk-ant-admin01-abcdef\n").err,
            "That is an Anthropic Admin key: it manages an organization and cannot run a model. Create an API key "
            "in Claude Console (console.anthropic.com, Settings, API keys) and save that one.\n");
}

}  // namespace
}  // namespace lanternwick
