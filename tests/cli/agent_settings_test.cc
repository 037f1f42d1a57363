// The agent settings operations through the real tool and its executor, with only the stand-ins
// `claude` and `codex` to be found (a program folder of the test's own) and a home of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class AgentSettingsTool : public testing::Tool {
 protected:
  AgentSettingsTool() {
    use_only_stand_ins({"claude", "codex"});
    fs::create_directories(dir_ / "home");
  }
  fs::path settings_file() const { return fs::path(data()) / "agents-settings.json"; }
  std::string member(const json::Value& object, std::string_view key) { return json::write_value(*object.find(key)); }
};

TEST_F(AgentSettingsTool, OverviewThenChanges) {
  const json::Value first = op(R"({"operation":"agents_overview"})");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(member(first, "installed"), "2");
  EXPECT_EQ(member(first, "dispatch_agent"), R"("claude-code")");
  EXPECT_EQ(member(first, "permissions"), R"("bypass")");
  EXPECT_EQ(member(first, "updated_at"), "null");
  EXPECT_FALSE(fs::exists(settings_file()));

  EXPECT_EQ(json::write_value(op(R"({"operation":"agent_enable","agent":"claude-code","enabled":false})")),
            R"({"agent":"claude-code","default":null,"enabled":false})");
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":null,"disabled":["claude-code"]})");

  const json::Value second = op(R"({"operation":"agents_overview"})");
  EXPECT_EQ(member(second, "dispatch_agent"), R"("codex")");
  EXPECT_NE(member(second, "revision"), member(first, "revision"));
  EXPECT_TRUE(second.find("updated_at")->is_integer());

  EXPECT_EQ(refusal(R"({"operation":"agent_default","agent":"aider"})"),
            "Lanternwick cannot hand work to this agent yet, so it cannot be the default.\n");
  EXPECT_EQ(refusal(R"({"operation":"agent_default","agent":"claude-code"})"),
            "This agent is disabled for taking over work. Enable it on the Agents page, then try again.\n");
  EXPECT_EQ(refusal(R"({"operation":"agent_default","agent":"hermes"})"),
            "This agent is not installed on this computer. Install it, then press Refresh.\n");
  EXPECT_EQ(refusal(R"({"operation":"agent_permissions","mode":"Ask"})"), "Choose bypass or ask.\n");
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":null,"disabled":["claude-code"]})");

  EXPECT_EQ(json::write_value(op(R"({"operation":"agent_default","agent":"codex"})")), R"({"default":"codex"})");
  EXPECT_EQ(json::write_value(op(R"({"operation":"agent_permissions","mode":"ask"})")), R"({"permissions":"ask"})");
  EXPECT_EQ(testing::TempDir::read(settings_file()),
            R"({"default":"codex","disabled":["claude-code"],"permissions":"ask"})");
  const json::Value third = op(R"({"operation":"agents_overview"})");
  EXPECT_EQ(member(third, "default"), R"("codex")");
  EXPECT_EQ(member(third, "default_ready"), "true");
  EXPECT_EQ(member(third, "permissions"), R"("ask")");
}

// The person's words for the choice, and the status table that shows how each agent's starts
// stand: Claude Code refuses its full-access flag under root, so there it asks all the same.
TEST_F(AgentSettingsTool, PermissionsWordsAndStatus) {
  const testing::ChildResult bypass = tool({"agents", "permissions", "bypass"});
  EXPECT_EQ(bypass.exit_code, 0) << bypass.err;
  EXPECT_EQ(bypass.out,
            "Agents started from now on skip their permission prompts; " + std::string(testing::kToolPath) +
                " --data-dir " + data() + " agents status shows any that ask all the same.\n");
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":null,"disabled":[]})");

  const auto row_of = [](const std::string& table, const std::string& id) {
    const size_t at = table.find("\n" + id + " ");
    return at == std::string::npos ? std::string() : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  };
  const testing::ChildResult status = tool({"agents", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("default:        -\ndispatch agent: claude-code\npermissions:    bypass\n"))
      << status.out;
  EXPECT_NE(status.out.find("\nID "), std::string::npos) << status.out;
  const std::string claude = row_of(status.out, "claude-code");
  EXPECT_NE(claude.find(::geteuid() == 0 ? "  ask (running as root)  " : "  bypass  "), std::string::npos) << claude;
  EXPECT_NE(row_of(status.out, "codex").find("  bypass  "), std::string::npos) << status.out;

  const testing::ChildResult ask = tool({"agents", "permissions", "ask"});
  EXPECT_EQ(ask.out, "Agents started from now on ask before they act.\n");
  EXPECT_NE(row_of(tool({"agents", "status"}).out, "claude-code").find("  ask  "), std::string::npos);
  EXPECT_EQ(json::write_value(answer(tool({"--json", "agents", "permissions", "ask"}))), R"({"permissions":"ask"})");

  const testing::ChildResult wrong = tool({"agents", "permissions", "Ask"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("mode: Ask not in {bypass,ask}"), std::string::npos) << wrong.err;
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":null,"disabled":[],"permissions":"ask"})");
}

// Enabling, disabling and the default agent from the tool: a sentence for the person, the
// operation's answer with --json, the same under the running service as without it, and usage
// errors that name the command.
TEST_F(AgentSettingsTool, EnableDisableAndDefaultWords) {
  const testing::ChildResult here = tool({"agents", "default", "codex"});
  EXPECT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(here.out, "codex is the default agent.\n");
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":"codex","disabled":[]})");

  auto owner = serve();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string settings;
  };
  const Case cases[] = {
      {{"agents", "disable", "codex"}, "codex no longer takes over work. The default agent is Auto.\n",
       R"({"default":null,"disabled":["codex"]})"},
      {{"agents", "enable", "codex"}, "codex can take over work.\n", R"({"default":null,"disabled":[]})"},
      {{"--json", "agents", "default", "codex"}, "{\"default\":\"codex\"}\n", R"({"default":"codex","disabled":[]})"},
      {{"agents", "disable", "claude-code"}, "claude-code no longer takes over work. The default agent is codex.\n",
       R"({"default":"codex","disabled":["claude-code"]})"},
      {{"--json", "agents", "enable", "claude-code"}, "{\"agent\":\"claude-code\",\"default\":\"codex\",\"enabled\":true}\n",
       R"({"default":"codex","disabled":[]})"},
      {{"agents", "default", "--clear"}, "The default agent is Auto.\n", R"({"default":null,"disabled":[]})"},
  };
  for (const Case& c : cases) {
    const testing::ChildResult result = tool(c.args);
    EXPECT_EQ(result.exit_code, 0) << c.args.back() << ": " << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(testing::TempDir::read(settings_file()), c.settings) << c.args.back();
  }

  const testing::ChildResult unknown = tool({"agents", "enable", "cursor-agent"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "No such agent in the catalog. Run lanternwick agents list.\n");
  const testing::ChildResult not_installed = tool({"agents", "default", "hermes"});
  EXPECT_EQ(not_installed.exit_code, 1);
  EXPECT_EQ(not_installed.err, "This agent is not installed on this computer. Install it, then press Refresh.\n");

  const std::vector<std::vector<std::string>> misuses = {
      {"agents", "default"}, {"agents", "default", "codex", "--clear"}, {"agents", "enable"}, {"agents", "disable"}};
  for (const std::vector<std::string>& args : misuses) {
    const testing::ChildResult wrong = tool(args);
    EXPECT_EQ(wrong.exit_code, 2) << args.back();
    EXPECT_NE(wrong.err.find("See lanternwick agents " + args[1] + " --help."), std::string::npos) << wrong.err;
  }
  EXPECT_NE(tool({"agents", "default"}).err.find("Give the agent's id, or --clear."), std::string::npos);
  EXPECT_EQ(testing::TempDir::read(settings_file()), R"({"default":null,"disabled":[]})");

  const std::string help = tool({"agents", "--help"}).out;
  for (const char* word : {"enable", "disable", "default"}) {
    EXPECT_NE(help.find(std::string("\n  ") + word + " "), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace lanternwick
