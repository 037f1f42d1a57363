// `lanternwick agents list` and `agents connect`: the agent catalog and the connection help
// through the real tool, with and without the running service.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "base/toml_text.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"

namespace lanternwick {
namespace {

using testing::ChildResult;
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
  // The MCP texts name the tool plainly, as a person pastes them; no placeholder shows.
  EXPECT_EQ(listed.out.find("{mcp_"), std::string::npos);

  // The same answer as the operation itself, from the running service too.
  EXPECT_EQ(tool({"op", R"({"operation":"agent_catalog"})"}).out, listed.out);
  auto owner = serve();
  EXPECT_EQ(tool({"agents", "list", "--json"}).out, listed.out);

  auto help = tool({"--help"});
  EXPECT_NE(help.out.find("\n  agents "), std::string::npos) << help.out;
  auto agents_help = tool({"agents", "--help"});
  EXPECT_NE(agents_help.out.find("list"), std::string::npos) << agents_help.out;
  // A bare group word answers with its own help.
  auto bare = tool({"agents", "--json"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, agents_help.out);
}

// The connection help is asked for the group "work", which has a folder here.
class AgentsConnect : public Tool {
 protected:
  void save_work_group() {
    std::filesystem::create_directories(dir_ / "work");
    const ChildResult saved = tool({"op", R"({"operation":"save_project","name":"Work","folders":[")" +
                                              std::filesystem::canonical(dir_ / "work").string() +
                                              R"("],"account_ids":[]})"});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
  }
};

// Under the running service the help names the proxy the service listens on and the tool's own
// path; the same operation answers the same text through `op`.
TEST_F(AgentsConnect, UnderServe) {
  save_work_group();
  auto owner = serve();
  const json::Value status = answer(tool({"status", "--json"}));
  ASSERT_TRUE(status.find("proxy_address") && status.find("proxy_address")->is_string()) << json::write_value(status);
  const std::string proxy = status.find("proxy_address")->as_string();
  const std::string cli = std::filesystem::canonical(testing::kToolPath).string();

  const auto connected = tool({"agents", "connect", "claude-code", "--pool", "work", "--json"});
  const json::Value help = answer(connected);
  ASSERT_TRUE(help.is_object() && help.find("anthropic")) << connected.out << connected.err;
  const json::Value& anthropic = *help.find("anthropic");
  EXPECT_EQ(json::write_value(*anthropic.find("base_url")), "\"http://" + proxy + "/claude/work\"");
  // Claude Code takes the group's own route; its capability comes from the key command.
  EXPECT_EQ(json::write_value(*anthropic.find("env")),
            "{\"ANTHROPIC_AUTH_TOKEN\":\"lanternwick-shell\",\"ANTHROPIC_BASE_URL\":\"http://" + proxy +
                "/claude/work\",\"ANTHROPIC_CUSTOM_HEADERS\":\"X-Lanternwick-Capability: $(" + cli + " --data-dir " + data() +
                " agents key --pool work --to-pipe)\"}");
  // The data folder is not the default one, so every command line names it.
  EXPECT_EQ(help.find("launch")->as_string(),
            cli + " --data-dir " + data() + " agents launch claude-code --pool work --dir <project folder>");
  EXPECT_EQ(help.find("mcp")->find("add_command")->as_string(),
            "claude mcp add --scope user lanternwick -- " + cli + " --data-dir " + data() + " mcp");
  EXPECT_TRUE(keys_sorted_everywhere(help));
  EXPECT_EQ(tool({"op", R"({"operation":"agent_connect","agent":"claude-code","pool":"work"})"}).out, connected.out);

  // A group id that would carry shell text into the pasted lines is refused before anything else.
  const auto shell = tool({"agents", "connect", "claude-code", "--pool", "x; rm -rf ~"});
  EXPECT_EQ(shell.exit_code, 1);
  EXPECT_EQ(shell.err, "Pool must use lowercase letters, digits, hyphens or underscores.\n");
  EXPECT_EQ(shell.out, "");
  EXPECT_EQ(refusal(R"({"operation":"agent_connect","agent":"claude-code","pool":"x; rm -rf ~"})"),
            "Pool must use lowercase letters, digits, hyphens or underscores.\n");
  const auto unknown = tool({"agents", "connect", "cursor-agent", "--pool", "work", "--json"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "{\"ok\":false,\"error\":\"Unknown agent. `lanternwick agents list` names them.\"}\n");

  auto agents_help = tool({"agents", "--help"});
  EXPECT_NE(agents_help.out.find("connect"), std::string::npos) << agents_help.out;
  EXPECT_EQ(tool({"agents", "connect", "claude-code", "--json"}).exit_code, 2);  // --pool is required
}

// The MCP registrations of Hermes and Kiro CLI, copied from the tool's lines and run with
// stand-ins of the two on PATH, hand the agent the tool's path and this data folder before
// "mcp", each in the form its option takes them: Hermes's --args a list, Kiro's one each.
TEST_F(AgentsConnect, HermesAndKiroRegisterTheServerOfThisDataFolder) {
  save_work_group();
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  for (const char* agent : {"hermes", "kiro-cli"}) {
    std::ofstream(bin / agent) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
    std::filesystem::permissions(bin / agent, std::filesystem::perms::owner_all);
  }
  const std::string cli = std::filesystem::canonical(testing::kToolPath).string();
  const auto registered = [&](const std::string& agent) {
    const ChildResult lines = tool({"agents", "connect", agent, "--pool", "work"});
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    const std::string mark = "# mcp.add_command: ";
    const size_t at = lines.out.find(mark);
    if (at == std::string::npos) return std::vector<std::string>{"no command in", lines.out};
    const std::string line = lines.out.substr(at + mark.size(), lines.out.find('\n', at) - at - mark.size());
    const ChildResult run = testing::run_child({"/bin/sh", "-c", line}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
    std::vector<std::string> words;
    std::istringstream out(run.out);
    for (std::string word; std::getline(out, word);) words.push_back(word);
    return words;
  };
  EXPECT_EQ(registered("hermes"), (std::vector<std::string>{"mcp", "add", "lanternwick", "--command", cli, "--args",
                                                            "--data-dir", data(), "mcp"}));
  EXPECT_EQ(registered("kiro-cli"), (std::vector<std::string>{"mcp", "add", "--name", "lanternwick", "--scope", "global",
                                                              "--command", cli, "--args", "--data-dir", "--args",
                                                              data(), "--args", "mcp"}));
}

// The MCP snippet in the shell lines: a here-document the shell drops, whose lines are the TOML
// Codex reads, naming this tool and data folder.
TEST_F(AgentsConnect, TheCodexSnippetIsTheConfigurationLineByLine) {
  save_work_group();
  const ChildResult lines = tool({"agents", "connect", "codex", "--pool", "work"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const std::string start = "\n: <<'LANTERNWICK_SNIPPET'\n";
  const size_t begin = lines.out.find(start);
  ASSERT_NE(begin, std::string::npos) << lines.out;
  const size_t end = lines.out.find("\nLANTERNWICK_SNIPPET\n", begin);
  ASSERT_NE(end, std::string::npos) << lines.out;
  const std::optional<toml::table> config = parse_toml(lines.out.substr(begin + start.size(), end - begin - start.size()));
  ASSERT_TRUE(config) << lines.out;
  const auto server = (*config)["mcp_servers"]["lanternwick"];
  EXPECT_EQ(std::filesystem::canonical(server["command"].value_or(std::string())),
            std::filesystem::canonical(testing::kToolPath));
  std::vector<std::string> args;
  if (const toml::array* listed = server["args"].as_array()) {
    for (const toml::node& arg : *listed) args.push_back(arg.value_or(std::string()));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--data-dir", data(), "mcp"}));
  EXPECT_EQ(lines.out.find("# mcp.config_snippet: "), std::string::npos) << lines.out;  // not flattened as well
  // Run whole, the lines still do nothing but define and export.
  EXPECT_EQ(testing::run_child({"/bin/sh", "-c", lines.out}, env()).exit_code, 0);
}

// Before any proxy has run there is no address to put in the route's lines: the tool prints no
// line that would run and reach nothing, and says what gives the address.
TEST_F(AgentsConnect, WithoutAnyProxyAddressNoRouteLineIsPrinted) {
  save_work_group();
  for (const char* agent : {"codex", "claude-code", "kilo"}) {
    const ChildResult lines = tool({"agents", "connect", agent, "--pool", "work"});
    ASSERT_EQ(lines.exit_code, 0) << agent << ": " << lines.err;
    std::istringstream text(lines.out);
    for (std::string line; std::getline(text, line);) {
      EXPECT_FALSE(line.starts_with("export ") || line.find("() { command") != std::string::npos) << agent << ": " << line;
    }
    EXPECT_NE(lines.out.find(" serve once, then connect again with "), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find(std::string(" agents connect ") + agent + " --pool work\n"), std::string::npos)
        << lines.out;
  }
}

// Without the service the port comes from the proxy record the service left behind.
TEST_F(AgentsConnect, WithoutServiceReadsTheProxyRecord) {
  save_work_group();
  const json::Value before = answer(tool({"agents", "connect", "codex", "--pool", "work", "--json"}));
  EXPECT_EQ(before.find("openai")->find("base_url")->as_string(), "http://127.0.0.1:<port>/codex/work/v1");
  std::string proxy;
  {
    auto owner = serve();
    proxy = answer(tool({"status", "--json"})).find("proxy_address")->as_string();
    owner->signal(SIGTERM);
    owner->wait();
  }
  const json::Value after = answer(tool({"agents", "connect", "codex", "--pool", "work", "--json"}));
  EXPECT_EQ(after.find("openai")->find("base_url")->as_string(), "http://" + proxy + "/codex/work/v1");
}

// The MCP report looks at the homes of Claude accounts only, beside the ordinary one.
TEST_F(Tool, TheMcpReportLooksAtClaudeAccountHomesOnly) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "own").string();
  const auto id_of = [&](const std::string& operation) {
    const json::Value added = answer(tool({"op", "-"}, operation));
    return added.find("id") ? added.find("id")->as_string() : std::string();
  };
  const std::string claude = id_of(testing::add_operation("work", testing::claude_sign_in("one")));
  const std::string codex = id_of(R"({"operation":"add","label":"cx","provider":"codex","kind":"api_key",)"
                                  R"("pool":"default","secret":"sk-test-codex-key-0001"})");
  ASSERT_FALSE(claude.empty() || codex.empty());
  for (const std::string& id : {claude, codex}) std::filesystem::create_directories(dir_ / "data" / "homes" / id);

  const json::Value report = op(R"({"operation":"mcp_homes"})");
  std::vector<std::string> homes;
  for (const json::Value& h : report.find("homes")->items()) {
    const json::Value* id = h.find("id");
    homes.push_back(h.find("kind")->as_string() + ":" + (id && id->is_string() ? id->as_string() : ""));
  }
  EXPECT_EQ(homes, (std::vector<std::string>{"ordinary:", "account:" + claude})) << json::write_value(report);
}

}  // namespace
}  // namespace lanternwick
