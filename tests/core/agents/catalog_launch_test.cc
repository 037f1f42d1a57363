// The launch descriptions of catalog agents, on an OpenRouter key and through the local proxy,
// from the compiled-in catalog and from small catalogs that show how odd members read; and the
// filling of the tool's path into the MCP texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/catalog_launch.h"

namespace lanternwick {
namespace {

using Strings = std::vector<std::string>;

json::Value catalog_of(std::string_view agents) {
  auto parsed = json::read_strict(std::string(R"({"agents":)") + std::string(agents) + "}");
  EXPECT_TRUE(parsed.ok()) << agents;
  return parsed.ok() ? *parsed : json::Value();
}

TEST(CatalogAgentCommand, ProxyLaunchOfCatalogAgents) {
  auto claude = catalog_agent_command("claude-code");
  ASSERT_TRUE(claude.ok()) << claude.message();
  ProxyLaunch expected{.id = "claude-code",
                       .name = "Claude Code",
                       .binary = "claude",
                       .suffix = "",
                       .extra_args = {},
                       .base_env = "ANTHROPIC_BASE_URL",
                       .key_env = "ANTHROPIC_API_KEY",
                       .extra_env = {}};
  EXPECT_EQ(*claude, expected);

  // A "proxy" agent reaches the proxy through its own configuration: the catalog's flag and
  // variables are not part of its launch.
  auto openhands = catalog_agent_command("openhands");
  ASSERT_TRUE(openhands.ok()) << openhands.message();
  EXPECT_EQ(openhands->binary, "openhands");
  EXPECT_TRUE(openhands->extra_args.empty());
  EXPECT_EQ(openhands->base_env, std::nullopt);
  EXPECT_EQ(openhands->key_env, std::nullopt);

  auto copilot = catalog_agent_command("copilot-cli");
  ASSERT_TRUE(copilot.ok()) << copilot.message();
  EXPECT_EQ(copilot->suffix, "");  // null in the catalog
  EXPECT_EQ(copilot->extra_env, (EnvPairs{{"COPILOT_PROVIDER_TYPE", "anthropic"}}));

  EXPECT_EQ(catalog_agent_command("kilo")->suffix, "/v1");
  // Without the Anthropic route, still accepted: the tool comes through its own configuration.
  auto codex = catalog_agent_command("codex");
  ASSERT_TRUE(codex.ok()) << codex.message();
  EXPECT_EQ(codex->suffix, "");
  EXPECT_TRUE(codex->extra_env.empty());
}

TEST(CatalogAgentCommand, Refusals) {
  const struct {
    const char* agents;  // a catalog's "agents"
    const char* id;
    const char* message;
  } cases[] = {
      {"[]", "claude-code", agent_message::kUnknownAgent},
      // Runner names are not catalog ids.
      {R"([{"id":"cursor-cli","binary":"cursor-agent","level":"proxy"}])", "cursor-agent", agent_message::kUnknownAgent},
      {R"([{"id":"a","binary":"a","level":"mcp"}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":"a"}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":"a","level":7}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":null,"level":"proxy"}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":"a","level":"launch","anthropic":{"base_env":"B"}}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":"a","level":"launch","anthropic":{"key_env":"K"}}])", "a", agent_message::kOwnConfigFile},
      {R"([{"id":"a","binary":"a","level":"launch"}])", "a", agent_message::kOwnConfigFile},
  };
  for (const auto& c : cases) {
    auto launch = catalog_agent_command(catalog_of(c.agents), c.id);
    ASSERT_FALSE(launch.ok()) << c.agents;
    EXPECT_EQ(launch.message(), c.message) << c.agents;
  }
  auto gemini = catalog_agent_command("gemini-cli");
  ASSERT_FALSE(gemini.ok());
  EXPECT_EQ(gemini.message(), agent_message::kOwnConfigFile);
}

TEST(CatalogAgentCommand, LaunchLevelTakesItsFlagAndSkipsOddMembers) {
  const json::Value catalog = catalog_of(
      R"([{"id":"a","binary":"run-a","level":"launch","name":3,"anthropic":{"base_env":"B","key_env":"K",)"
      R"("requires_flag":"--env","suffix":5,"extra_env":{"Z":"z","N":1,"A":"a"}}}])");
  auto launch = catalog_agent_command(catalog, "a");
  ASSERT_TRUE(launch.ok()) << launch.message();
  EXPECT_EQ(launch->name, "a");  // a name that is not a string gives the id
  EXPECT_EQ(launch->suffix, "");
  EXPECT_EQ(launch->extra_args, Strings{"--env"});
  EXPECT_EQ(launch->base_env, "B");
  EXPECT_EQ(launch->key_env, "K");
  EXPECT_EQ(launch->extra_env, (EnvPairs{{"A", "a"}, {"Z", "z"}}));
}

TEST(CatalogAgentEnv, OpenRouterLaunchOfCatalogAgents) {
  auto kimi = catalog_agent_env("kimi-code");
  ASSERT_TRUE(kimi.ok()) << kimi.message();
  EXPECT_EQ(kimi->name, "Kimi Code CLI");
  EXPECT_EQ(kimi->binary, "kimi");
  EXPECT_EQ(kimi->key_env, "KIMI_MODEL_API_KEY");
  EXPECT_EQ(kimi->base_env, "KIMI_MODEL_BASE_URL");
  EXPECT_EQ(kimi->base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(kimi->model_env, "KIMI_MODEL_NAME");
  EXPECT_TRUE(kimi->model_flag.empty());  // null in the catalog
  EXPECT_EQ(kimi->isolate_env, std::nullopt);
  EXPECT_EQ(kimi->extra_env, (EnvPairs{{"KIMI_MODEL_PROVIDER_TYPE", "openai"}}));

  auto hermes = catalog_agent_env("hermes");
  ASSERT_TRUE(hermes.ok()) << hermes.message();
  EXPECT_EQ(hermes->key_env, "OPENROUTER_API_KEY");
  EXPECT_EQ(hermes->model_flag, (Strings{"--provider", "openrouter", "-m", "{model}"}));
  EXPECT_EQ(hermes->isolate_env, "HERMES_HOME");
  EXPECT_EQ(hermes->base_env, std::nullopt);
  EXPECT_TRUE(hermes->notes.has_value());
}

TEST(CatalogAgentEnv, Refusals) {
  const struct {
    const char* agents;
    const char* id;
    const char* message;
  } cases[] = {
      {"[]", "hermes", agent_message::kUnknownAgent},
      {R"([{"id":"a","binary":"a"}])", "a", agent_message::kNoOpenRouterLaunch},
      {R"([{"id":"a","binary":"a","openrouter":null}])", "a", agent_message::kNoOpenRouterLaunch},
      {R"([{"id":"a","binary":"a","openrouter":{"key_env":null}}])", "a", agent_message::kNoOpenRouterLaunch},
      {R"([{"id":"a","openrouter":{"key_env":"K"}}])", "a", agent_message::kNoOpenRouterLaunch},
  };
  for (const auto& c : cases) {
    auto launch = catalog_agent_env(catalog_of(c.agents), c.id);
    ASSERT_FALSE(launch.ok()) << c.agents;
    EXPECT_EQ(launch.message(), c.message) << c.agents;
  }
  EXPECT_EQ(catalog_agent_env("codex").message(), agent_message::kNoOpenRouterLaunch);
  EXPECT_EQ(catalog_agent_env("cursor-agent").message(), agent_message::kUnknownAgent);
}

TEST(CatalogAgentEnv, OddMembersReadAsAbsent) {
  const json::Value catalog = catalog_of(
      R"([{"id":"a","binary":"a","openrouter":{"key_env":"K","model_flag":["-m",1,"{model}"],"args":"x",)"
      R"("base_env":false,"notes":[],"extra_env":{"M":"{model}","B":2}}}])");
  auto launch = catalog_agent_env(catalog, "a");
  ASSERT_TRUE(launch.ok()) << launch.message();
  EXPECT_EQ(launch->name, "a");
  EXPECT_EQ(launch->model_flag, (Strings{"-m", "{model}"}));
  EXPECT_TRUE(launch->args.empty());
  EXPECT_EQ(launch->base_env, std::nullopt);
  EXPECT_EQ(launch->notes, std::nullopt);
  EXPECT_EQ(launch->extra_env, (EnvPairs{{"M", "{model}"}}));
}

// Each placeholder in the form of its place: JSON, TOML and YAML strings escaped as each format
// wants, shell words quoted when they need it; inserted texts are never filled again.
TEST(FillMcpCommand, EachPlaceholderInItsFormat) {
  const ToolMcpServer plain{"/usr/local/bin/lanternwick", {"mcp"}};
  const ToolMcpServer odd{"/opt/a \"b\"\\c/lw", {"--data-dir", "/d/it's\t{mcp_run}", "mcp"}};
  const ToolMcpServer indicators{"/a: b/lw", {"x #y", "true", "~", "a,b", "-m", "ok"}};
  const struct {
    std::string text;
    const ToolMcpServer& command;
    std::string filled;
  } cases[] = {
      {"-- {mcp_run}", plain, "-- /usr/local/bin/lanternwick mcp"},
      {"-- {mcp_run}", odd, "-- '/opt/a \"b\"\\c/lw' --data-dir '/d/it'\\''s\t{mcp_run}' mcp"},
      {"--command {mcp_cli_shell} --args {mcp_args_shell}", plain, "--command /usr/local/bin/lanternwick --args mcp"},
      {"--command {mcp_cli_shell} --args {mcp_args_shell}", odd,
       "--command '/opt/a \"b\"\\c/lw' --args --data-dir '/d/it'\\''s\t{mcp_run}' mcp"},
      {"{mcp_args_each_shell}", plain, "--args mcp"},
      {"{mcp_args_each_shell}", odd, "--args --data-dir --args '/d/it'\\''s\t{mcp_run}' --args mcp"},
      {"{mcp_cli_json} {mcp_args_json}", plain, R"("/usr/local/bin/lanternwick" ["mcp"])"},
      {"{mcp_cli_json} {mcp_args_json}", odd,
       R"("/opt/a \"b\"\\c/lw" ["--data-dir","/d/it's\t{mcp_run}","mcp"])"},
      {"{mcp_words_json}", odd, R"(["/opt/a \"b\"\\c/lw", "--data-dir", "/d/it's\t{mcp_run}", "mcp"])"},
      {"command = {mcp_cli_toml}\nargs = {mcp_args_toml}", odd,
       "command = \"/opt/a \\\"b\\\"\\\\c/lw\"\nargs = [\"--data-dir\", \"/d/it's\\t{mcp_run}\", \"mcp\"]"},
      {"command: {mcp_cli_yaml}\nargs: {mcp_args_yaml}", plain,
       "command: \"/usr/local/bin/lanternwick\"\nargs: [\"mcp\"]"},
      {"command: {mcp_cli_yaml}\nargs: {mcp_args_yaml}", odd,
       "command: \"/opt/a \\\"b\\\"\\\\c/lw\"\nargs: [\"--data-dir\", \"/d/it's\\x09{mcp_run}\", \"mcp\"]"},
      // Plain where YAML reads the text back as itself; quoted where it would not.
      {"command: {mcp_cli_yaml_plain}\nargs: {mcp_args_yaml_plain}", plain,
       "command: /usr/local/bin/lanternwick\nargs: [mcp]"},
      {"command: {mcp_cli_yaml_plain}\nargs: {mcp_args_yaml_plain}", odd,
       "command: \"/opt/a \\\"b\\\"\\\\c/lw\"\nargs: [\"--data-dir\", \"/d/it's\\x09{mcp_run}\", mcp]"},
      {"{mcp_cli_yaml_plain} {mcp_args_yaml_plain}", indicators,
       R"("/a: b/lw" ["x #y", "true", "~", "a,b", "-m", ok])"},
      {"{mcp_words_json}", plain, R"(["/usr/local/bin/lanternwick", "mcp"])"},
      {"set x {mcp_server_json_shell}", plain, R"(set x '{"command":"/usr/local/bin/lanternwick","args":["mcp"]}')"},
      // Any other text, braces and all, stays as it is.
      {"envs: {}\n{cli} {mcp_other} {mcp_run", plain, "envs: {}\n{cli} {mcp_other} {mcp_run"},
      {"", plain, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_mcp_command(c.text, c.command), c.filled) << c.text;
}

// The agent list names the tool by its bare name in every MCP text, as a person reads it, with no
// placeholder left; odd members stay as they are.
TEST(CatalogWithBareMcpCommand, EveryMcpTextNamesTheToolPlainly) {
  const json::Value listed = catalog_with_bare_mcp_command(parse_agent_catalog());
  EXPECT_EQ(json::write_value(listed).find("{mcp_"), std::string::npos);
  const std::optional<json::Value> codex = find_catalog_agent(listed, "codex");
  ASSERT_TRUE(codex);
  const json::Value* mcp = codex->find("mcp");
  ASSERT_NE(mcp, nullptr);
  EXPECT_EQ(json::write_value(*mcp->find("add_command")), R"("codex mcp add lanternwick -- lanternwick mcp")");
  EXPECT_EQ(mcp->find("config_snippet")->as_string(), "[mcp_servers.lanternwick]\ncommand = \"lanternwick\"\nargs = [\"mcp\"]\n");
  // The snippets that hold the tool's name in a list or as a YAML word read as the catalog gives them.
  const std::pair<const char*, std::string> snippets[] = {
      {"kilo", R"({ "mcp": { "lanternwick": { "type": "local", "command": ["lanternwick", "mcp"], "enabled": true } } })"},
      {"opencode", "{ \"$schema\": \"https://opencode.ai/config.json\",\n"
                   R"(  "mcp": { "lanternwick": { "type": "local", "command": ["lanternwick", "mcp"], "enabled": true } } })"},
      {"hermes", "mcp_servers:\n  lanternwick:\n    command: \"lanternwick\"\n    args: [\"mcp\"]\n"},
      {"deepseek-harness", "- insert:\n    - id: lanternwick-mcp\n      name: '@deepseek-ai/dsh-mcp-client'\n      config:\n"
                           "        serverName: lanternwick\n        transport: stdio\n        command: lanternwick\n"
                           "        args: [mcp]\n"},
      {"continue", "mcpServers:\n  - name: lanternwick\n    type: stdio\n    command: lanternwick\n    args: [\"mcp\"]\n"},
      {"goose", "extensions:\n  lanternwick:\n    type: stdio\n    name: lanternwick\n    enabled: true\n"
                "    cmd: lanternwick\n    args: [\"mcp\"]\n    envs: {}\n    env_keys: []\n    timeout: 300\n"},
  };
  for (const auto& [id, snippet] : snippets) {
    const std::optional<json::Value> agent = find_catalog_agent(listed, id);
    ASSERT_TRUE(agent) << id;
    EXPECT_EQ(agent->find("mcp")->find("config_snippet")->as_string(), snippet) << id;
  }
  const json::Value odd = catalog_with_bare_mcp_command(
      catalog_of(R"([7,{"id":"a","mcp":[]},{"id":"b","mcp":{"add_command":1,"config_snippet":"x {mcp_run}"}}])"));
  EXPECT_EQ(json::write_value(odd),
            R"({"agents":[7,{"id":"a","mcp":[]},{"id":"b","mcp":{"add_command":1,"config_snippet":"x lanternwick mcp"}}]})");
}

}  // namespace
}  // namespace lanternwick
