// `lanternwick agents list`: the agent catalog through the real tool, with and without the
// running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

// Whether every object in `value`, at any depth, lists its keys in ascending byte order.
bool keys_sorted_everywhere(const json::Value& value) {
  if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (!keys_sorted_everywhere(item)) return false;
    }
  }
  if (!value.is_object()) return true;
  const auto& members = value.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0 && !(members[i - 1].key < members[i].key)) return false;
    if (!keys_sorted_everywhere(members[i].value)) return false;
  }
  return true;
}

std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.items()) ids.push_back(item.find("id")->as_string());
  return ids;
}

TEST_F(Tool, AgentsListAnswersTheCatalog) {
  const auto listed = tool({"agents", "list", "--json"});
  const json::Value catalog = answer(listed);
  ASSERT_TRUE(catalog.is_object() && catalog.find("agents") && catalog.find("openrouter_recommended")) << listed.out;
  EXPECT_TRUE(keys_sorted_everywhere(catalog));
  EXPECT_EQ(ids_of(*catalog.find("agents")),
            (std::vector<std::string>{"hermes", "kilo", "claude-code", "cline", "freebuff", "omp", "codex",
                                      "command-code", "pi", "deepseek-harness", "openclaw", "openhands", "zcode",
                                      "kimi-code", "auggie", "aider", "opencode", "continue", "goose", "gemini-cli",
                                      "qwen-code", "crush", "zed", "amp", "cursor-cli", "copilot-cli",
                                      "factory-droid", "warp", "kiro-cli", "devin"}));
  EXPECT_EQ(ids_of(*catalog.find("openrouter_recommended")),
            (std::vector<std::string>{"moonshotai/kimi-k3.1-pro", "anthropic/claude-sonnet-5.5", "z-ai/glm-5.3",
                                      "deepseek/deepseek-v4.1-flash", "xiaomi/mimo-v2.6-pro"}));
  EXPECT_EQ(json::write_value(*catalog.find("schema")), "1");

  // The same answer as the operation itself, from the running service too.
  EXPECT_EQ(tool({"op", R"({"operation":"agent_catalog"})"}).out, listed.out);
  auto owner = serve();
  EXPECT_EQ(tool({"agents", "list", "--json"}).out, listed.out);

  auto help = tool({"--help"});
  EXPECT_NE(help.out.find("\n  agents "), std::string::npos) << help.out;
  auto agents_help = tool({"agents", "--help"});
  EXPECT_NE(agents_help.out.find("list"), std::string::npos) << agents_help.out;
  auto bare = tool({"agents", "--json"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.out, "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n");
}

}  // namespace
}  // namespace lanternwick
