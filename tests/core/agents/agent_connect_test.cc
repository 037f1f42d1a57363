// The connection help of catalog agents: the texts derived from the proxy address, the group and
// the tool's path, which blocks appear for which catalog record, and the refusal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/toml_text.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/agent_connect.h"
#include "core/agents/catalog_launch.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

// The value at a path of member names, written as JSON; "missing" when a step is absent.
std::string at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* current = &value;
  for (std::string_view key : path) {
    current = current->is_object() ? current->find(key) : nullptr;
    if (current == nullptr) return "missing";
  }
  return json::write_value(*current);
}

std::string quoted(const std::string& text) { return json::write_value(json::Value::string(text)); }

json::Value help(const AgentConnectRequest& request) {
  auto answer = run_agent_connect(request);
  EXPECT_TRUE(answer.ok()) << answer.message();
  return answer.ok() ? *answer : json::Value();
}

TEST(AgentConnect, DerivedTexts) {
  const struct {
    AgentConnectRequest request;
    std::string anthropic_base;  // "null" when the block is absent
    std::string env;             // the Anthropic block's "env"
    std::string openai_base;     // "null" when the block is absent
    std::string key_command;
    std::string launch;
  } cases[] = {
      {{"claude-code", "work", "127.0.0.1:4100", "lanternwick"},
       quoted("http://127.0.0.1:4100/claude/work"),
       R"j({"ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/work","ANTHROPIC_API_KEY":"$(lanternwick agents key)"})j",
       "null",
       quoted("lanternwick agents key"),
       quoted("lanternwick agents launch claude-code --pool work --dir <project folder>")},
      {{"codex", "work", "127.0.0.1:4100", "/opt/lw/lanternwick"},
       "null",
       "missing",
       quoted("http://127.0.0.1:4100/codex/work/v1"),
       quoted("/opt/lw/lanternwick agents key"),
       quoted("/opt/lw/lanternwick agents launch codex --pool work --dir <project folder>")},
      // A suffix is appended to the group's Anthropic address.
      {{"kilo", "team_2", "127.0.0.1:4100", "lanternwick"},
       quoted("http://127.0.0.1:4100/claude/team_2/v1"),
       "{}",
       quoted("http://127.0.0.1:4100/codex/team_2/v1"),
       quoted("lanternwick agents key"),
       quoted("lanternwick agents launch kilo --pool team_2 --dir <project folder>")},
      // A base variable without a key variable gives no variables at all.
      {{"omp", "work", "127.0.0.1:4100", "lanternwick"},
       quoted("http://127.0.0.1:4100/claude/work"),
       "{}",
       quoted("http://127.0.0.1:4100/codex/work/v1"),
       quoted("lanternwick agents key"),
       quoted("lanternwick agents launch omp --pool work --dir <project folder>")},
      // The extra variables come with the pair.
      {{"copilot-cli", "work", "127.0.0.1:4100", "lw"},
       quoted("http://127.0.0.1:4100/claude/work"),
       R"j({"COPILOT_PROVIDER_BASE_URL":"http://127.0.0.1:4100/claude/work","COPILOT_PROVIDER_API_KEY":"$(lw agents key)",)j"
       R"("COPILOT_PROVIDER_TYPE":"anthropic"})",
       quoted("http://127.0.0.1:4100/codex/work/v1"),
       quoted("lw agents key"),
       quoted("lw agents launch copilot-cli --pool work --dir <project folder>")},
      // No proxy known: the person completes the placeholder.
      {{"claude-code", "work", std::nullopt, "lanternwick"},
       quoted("http://127.0.0.1:<port>/claude/work"),
       R"j({"ANTHROPIC_BASE_URL":"http://127.0.0.1:<port>/claude/work","ANTHROPIC_API_KEY":"$(lanternwick agents key)"})j",
       "null",
       quoted("lanternwick agents key"),
       quoted("lanternwick agents launch claude-code --pool work --dir <project folder>")},
      // "proxy_ok" false (and level "mcp"), or null although the Anthropic route is supported:
      // no route block, no key command, and for "mcp" no launch.
      {{"gemini-cli", "work", "127.0.0.1:4100", "lanternwick"}, "null", "missing", "null", "null", "null"},
      {{"deepseek-harness", "work", "127.0.0.1:4100", "lanternwick"},
       "null",
       "missing",
       "null",
       "null",
       quoted("lanternwick agents launch deepseek-harness --pool work --dir <project folder>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.agent + " " + c.request.pool);
    const json::Value h = help(c.request);
    EXPECT_EQ(at(h, {"agent"}), quoted(c.request.agent));
    EXPECT_EQ(at(h, {"anthropic", "base_url"}), c.anthropic_base == "null" ? "missing" : c.anthropic_base);
    if (c.anthropic_base == "null") {
      EXPECT_EQ(at(h, {"anthropic"}), "null");
    }
    EXPECT_EQ(at(h, {"anthropic", "env"}), c.env);
    EXPECT_EQ(at(h, {"openai", "base_url"}), c.openai_base == "null" ? "missing" : c.openai_base);
    if (c.openai_base == "null") {
      EXPECT_EQ(at(h, {"openai"}), "null");
    }
    EXPECT_EQ(at(h, {"key_command"}), c.key_command);
    EXPECT_EQ(at(h, {"launch"}), c.launch);
    if (c.key_command == "null") {
      EXPECT_EQ(at(h, {"requires"}), "null");
    }
  }
}

// What a route needs is said so that it can be met: Claude API keys live only in the
// pay-per-token group, so the Anthropic route of any other group points there.
TEST(AgentConnect, RequiresWhatThisComputerCanMeet) {
  constexpr char kThirdParty[] = ": the proxy refuses subscription sign-ins for third-party agents.";
  auto anthropic_only = json::read_strict(R"({"agents":[{"id":"a","proxy_ok":true,"anthropic":{"supported":true}}]})");
  ASSERT_TRUE(anthropic_only.ok());
  auto openai_only = json::read_strict(R"({"agents":[{"id":"o","proxy_ok":true,"openai":{"responses":true}}]})");
  ASSERT_TRUE(openai_only.ok());
  const struct {
    const char* name;
    const json::Value* catalog;  // null: the compiled-in catalog
    AgentConnectRequest request;
    std::string requires_text;
  } cases[] = {
      {"OpenAI route only", &*openai_only, {.agent = "o", .pool = "work"},
       std::string("An API-key account selected in the pool work") + kThirdParty},
      // Codex is answered on the agents' key, an own route asked or not.
      {"Codex", nullptr, {.agent = "codex", .pool = "work"},
       std::string("An API-key account selected in the pool work") + kThirdParty},
      {"Codex, an own route asked", nullptr, {.agent = "codex", .pool = "work", .own_route = true},
       std::string("An API-key account selected in the pool work") + kThirdParty},
      {"Codex on the default group", nullptr, {.agent = "codex", .pool = "default", .own_route = true},
       std::string("An API-key account selected in the pool default") + kThirdParty},
      // Nor does the default group's own route, which a folder routed to it gives.
      {"Claude Code on the default group's own route", nullptr,
       {.agent = "claude-code", .pool = "default", .own_route = true},
       "A folder routed to the group default, which holds no folders of its own, and a Claude account the group can "
       "use: these lines carry the capability of that folder's Claude Code route, so any process that holds them "
       "spends the group's accounts."},
      // Only Claude Code takes an own route.
      {"both routes, an own route asked", nullptr, {.agent = "kilo", .pool = "work", .own_route = true},
       std::string("An API-key account selected in the pool work for the OpenAI route; the Anthropic route reaches "
                   "Claude API keys only through the pay-per-token group") +
           kThirdParty},
      {"both routes", nullptr, {.agent = "kilo", .pool = "work"},
       std::string("An API-key account selected in the pool work for the OpenAI route; the Anthropic route reaches "
                   "Claude API keys only through the pay-per-token group") +
           kThirdParty},
      {"both routes on the pay-per-token group", nullptr, {.agent = "kilo", .pool = "tokens", .pay_per_token = true},
       std::string("An API-key account selected in the pool tokens") + kThirdParty},
      {"Anthropic route only", &*anthropic_only, {.agent = "a", .pool = "work"},
       "A Claude API key, which serves only the pay-per-token group: connect this agent with that group's id in place "
       "of work; the proxy refuses subscription sign-ins for third-party agents."},
      {"Anthropic route only, on the pay-per-token group", &*anthropic_only,
       {.agent = "a", .pool = "tokens-2", .pay_per_token = true},
       std::string("An API-key account selected in the pool tokens-2") + kThirdParty},
  };
  for (const auto& c : cases) {
    AgentConnectRequest request = c.request;
    request.cli = "lanternwick";
    auto answer = c.catalog ? run_agent_connect(*c.catalog, request) : run_agent_connect(request);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(at(*answer, {"requires"}), quoted(c.requires_text)) << c.name;
  }
}

// Claude Code takes the group's own route: the variables of a group folder's route block, the
// capability printed into the shell by its key command, and a warning of what the lines are worth.
TEST(AgentConnect, ClaudeCodeOnTheGroupsOwnRoute) {
  AgentConnectRequest request{.agent = "claude-code", .pool = "work", .proxy_address = "127.0.0.1:4100",
                              .cli = "/opt/lw/lanternwick", .data_dir = "/d", .own_route = true,
                              .route_bearer = "lanternwick-shell", .route_header = "X-Lanternwick-Capability: "};
  const json::Value h = help(request);
  const std::string key = "/opt/lw/lanternwick --data-dir /d agents key --pool work --to-pipe";
  EXPECT_EQ(at(h, {"anthropic", "env"}),
            R"j({"ANTHROPIC_AUTH_TOKEN":"lanternwick-shell","ANTHROPIC_BASE_URL":"http://127.0.0.1:4100/claude/work",)j"
            R"j("ANTHROPIC_CUSTOM_HEADERS":"X-Lanternwick-Capability: $()j" + key + R"j()"})j");
  EXPECT_EQ(at(h, {"key_command"}), quoted(key));
  EXPECT_EQ(at(h, {"requires"}),
            quoted("A folder in the group work and a Claude account the group can use: these lines carry the "
                   "capability of that folder's Claude Code route, so any process that holds them spends the group's "
                   "accounts."));
  // Another agent keeps the agents' key, run as the tool is run.
  request.agent = "kilo";
  EXPECT_EQ(at(help(request), {"key_command"}), quoted("/opt/lw/lanternwick --data-dir /d agents key"));
}

// Codex's OpenAI block is the route's address and formats alone, and its key command the agents'
// key, whatever the group: an own route asked changes nothing for it.
TEST(AgentConnect, CodexGetsTheOpenAiRouteAndTheAgentsKey) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own);
    const json::Value h =
        help({.agent = "codex", .pool = "work", .proxy_address = "127.0.0.1:4100", .cli = "lw", .own_route = own});
    EXPECT_EQ(at(h, {"openai"}),
              R"({"base_url":"http://127.0.0.1:4100/codex/work/v1","chat_completions":false,"responses":true})");
    EXPECT_EQ(at(h, {"key_command"}), quoted("lw agents key"));
  }
}

// The command line that makes the route Codex's model provider: Codex reads each "-c" option as
// TOML, naming the route's address and the variable its bearer comes from. An address TOML would
// need escaped gives none.
TEST(AgentConnect, CodexRouteCommandNamesTheRouteAndTheBearersVariable) {
  const std::optional<std::vector<std::string>> words = codex_route_command("http://127.0.0.1:4100/codex/work/v1");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 5u);
  EXPECT_EQ((*words)[0], "codex");
  EXPECT_EQ((*words)[1], "-c");
  EXPECT_EQ((*words)[3], "-c");
  const std::optional<toml::table> options = parse_toml((*words)[2] + "\n" + (*words)[4] + "\n");
  ASSERT_TRUE(options) << (*words)[2] << "\n" << (*words)[4];
  const std::string provider = (*options)["model_provider"].value_or(std::string());
  const auto route = (*options)["model_providers"][provider];
  EXPECT_EQ(route["base_url"].value_or(std::string()), "http://127.0.0.1:4100/codex/work/v1");
  EXPECT_EQ(route["env_key"].value_or(std::string()), kCodexKeyVariable);
  EXPECT_EQ(route["wire_api"].value_or(std::string()), "responses");
  EXPECT_FALSE(route["requires_openai_auth"].value_or(true));
  EXPECT_EQ(codex_route_command("http://127.0.0.1:4100/codex/\"x\"/v1"), std::nullopt);
}

// Every command line of the answer runs the tool as a shell takes it: its path quoted when it
// needs it, and the data folder when that is not the default one. A shell splits them back into
// the words meant.
TEST(AgentConnect, CommandLinesRunTheToolAsTheShellTakesIt) {
  const std::string cli = "/opt/my tools/lanternwick";
  const std::string data = "/home/p/it's data";
  const AgentConnectRequest request{
      .agent = "claude-code", .pool = "work", .proxy_address = "127.0.0.1:4100", .cli = cli, .data_dir = data,
      .own_route = true};
  const json::Value h = help(request);
  auto words = [](const json::Value& line) {
    const testing::ChildResult split =
        testing::run_child({"/bin/sh", "-c", "printf '%s\\n' " + line.as_string()}, {});
    std::vector<std::string> out;
    std::istringstream lines(split.out);
    for (std::string word; std::getline(lines, word);) out.push_back(word);
    return out;
  };
  const std::vector<std::string> tool = {cli, "--data-dir", data};
  auto with_tool = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), tool.begin(), tool.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  // The person puts a folder in place of the placeholder.
  const json::Value launch =
      json::Value::string(replace_all_text(h.find("launch")->as_string(), "<project folder>", "/w"));
  EXPECT_EQ(words(launch), with_tool({}, {"agents", "launch", "claude-code", "--pool", "work", "--dir", "/w"}));
  EXPECT_EQ(words(*h.find("mcp")->find("add_command")),
            with_tool({"claude", "mcp", "add", "--scope", "user", "lanternwick", "--"}, {"mcp"}));
  EXPECT_EQ(words(*h.find("key_command")), with_tool({}, {"agents", "key", "--pool", "work", "--to-pipe"}));
  // An MCP command that takes the program as an option value gets the quoted path, and its
  // arguments in the form its option takes them: Hermes's --args a list, Kiro's one each. On
  // the default data folder they stay "--args mcp".
  auto mcp_words = [&](const std::string& agent, const std::optional<std::string>& folder) {
    return words(*help({.agent = agent, .pool = "work", .cli = cli, .data_dir = folder}).find("mcp")->find("add_command"));
  };
  EXPECT_EQ(mcp_words("hermes", data), (std::vector<std::string>{"hermes", "mcp", "add", "lanternwick", "--command", cli,
                                                                  "--args", "--data-dir", data, "mcp"}));
  EXPECT_EQ(mcp_words("hermes", std::nullopt),
            (std::vector<std::string>{"hermes", "mcp", "add", "lanternwick", "--command", cli, "--args", "mcp"}));
  const std::vector<std::string> kiro = {"kiro-cli", "mcp", "add", "--name", "lanternwick", "--scope", "global", "--command",
                                         cli};
  std::vector<std::string> kiro_elsewhere = kiro, kiro_default = kiro;
  for (const char* word : {"--args", "--data-dir", "--args", data.c_str(), "--args", "mcp"}) kiro_elsewhere.push_back(word);
  for (const char* word : {"--args", "mcp"}) kiro_default.push_back(word);
  EXPECT_EQ(mcp_words("kiro-cli", data), kiro_elsewhere);
  EXPECT_EQ(mcp_words("kiro-cli", std::nullopt), kiro_default);
  // Crush's start-up file takes the same line as Hermes's command.
  auto crush_words = [&](const std::optional<std::string>& folder) {
    return words(
        *help({.agent = "crush", .pool = "work", .cli = cli, .data_dir = folder}).find("mcp")->find("config_snippet"));
  };
  EXPECT_EQ(crush_words(data),
            (std::vector<std::string>{"mcp", "add", "lanternwick", "--command", cli, "--args", "--data-dir", data, "mcp"}));
  EXPECT_EQ(crush_words(std::nullopt),
            (std::vector<std::string>{"mcp", "add", "lanternwick", "--command", cli, "--args", "mcp"}));
}

// Every way of registering the MCP server names the tool by the path it was given and, off the
// default data folder, the folder before "mcp", each in its own format: read back by a JSON
// reader, a TOML reader and a shell, they give the words meant.
TEST(AgentConnect, McpSnippetsRunTheToolByItsPathWithTheDataFolder) {
  const std::string cli = "/opt/my \"tools\"\\lanternwick";
  const std::string data = "/home/p/it's data";
  const std::vector<std::string> args = {"--data-dir", data, "mcp"};
  auto mcp = [&](const std::string& agent, const char* key) {
    return help({.agent = agent, .pool = "work", .cli = cli, .data_dir = data}).find("mcp")->find(key)->as_string();
  };
  auto strings = [](const json::Value* list) {
    std::vector<std::string> out;
    if (list != nullptr && list->is_array()) {
      for (const json::Value& v : list->items()) out.push_back(v.is_string() ? v.as_string() : "?");
    }
    return out;
  };
  // JSON: "command" and "args", or one "command" array of both.
  {
    auto cline = json::read_strict(mcp("cline", "config_snippet"));
    ASSERT_TRUE(cline.ok()) << mcp("cline", "config_snippet");
    const json::Value* server = cline->find("mcpServers")->find("lanternwick");
    EXPECT_EQ(server->find("command")->as_string(), cli);
    EXPECT_EQ(strings(server->find("args")), args);
    auto opencode = json::read_strict(mcp("opencode", "config_snippet"));
    ASSERT_TRUE(opencode.ok()) << mcp("opencode", "config_snippet");
    std::vector<std::string> words = {cli};
    words.insert(words.end(), args.begin(), args.end());
    EXPECT_EQ(strings(opencode->find("mcp")->find("lanternwick")->find("command")), words);
  }
  // TOML: Codex's table.
  {
    const std::string snippet = mcp("codex", "config_snippet");
    std::optional<toml::table> parsed = parse_toml(snippet);
    ASSERT_TRUE(parsed) << snippet;
    const toml::node_view<toml::node> server = (*parsed)["mcp_servers"]["lanternwick"];
    EXPECT_EQ(server["command"].value<std::string>(), cli);
    std::vector<std::string> got;
    if (const toml::array* list = server["args"].as_array()) {
      for (const toml::node& n : *list) got.push_back(n.value<std::string>().value_or("?"));
    }
    EXPECT_EQ(got, args);
  }
  // YAML: double-quoted scalars.
  EXPECT_EQ(mcp("hermes", "config_snippet"),
            "mcp_servers:\n  lanternwick:\n    command: \"/opt/my \\\"tools\\\"\\\\lanternwick\"\n"
            "    args: [\"--data-dir\", \"/home/p/it's data\", \"mcp\"]\n");
  // Shell: the JSON object one word of openclaw's command.
  {
    const testing::ChildResult split =
        testing::run_child({"/bin/sh", "-c", "printf '%s\\n' " + mcp("openclaw", "add_command")}, {});
    const std::string object = split.out.substr(split.out.rfind("lanternwick\n") + 12);
    auto parsed = json::read_strict(object.substr(0, object.size() - 1));
    ASSERT_TRUE(parsed.ok()) << split.out;
    EXPECT_EQ(parsed->find("command")->as_string(), cli);
    EXPECT_EQ(strings(parsed->find("args")), args);
  }
  // No catalog text is left with a placeholder, and each names the path.
  const json::Value catalog = parse_agent_catalog();
  for (const json::Value& record : catalog.find("agents")->items()) {
    const std::string agent = record.find("id")->as_string();
    const json::Value answer = help({.agent = agent, .pool = "work", .cli = "/P/lw"});
    for (const char* key : {"add_command", "config_snippet"}) {
      const json::Value* text = answer.find("mcp")->find(key);
      if (!text->is_string()) continue;
      EXPECT_EQ(text->as_string().find("{mcp_"), std::string::npos) << agent << " " << key;
      EXPECT_NE(text->as_string().find("/P/lw"), std::string::npos) << agent << " " << key;
    }
  }
}

TEST(AgentConnect, ClaudeCodeInFull) {
  const json::Value h = help({"claude-code", "work", "127.0.0.1:4100", "lanternwick"});
  EXPECT_EQ(at(h, {"name"}), quoted("Claude Code"));
  EXPECT_EQ(at(h, {"level"}), quoted("launch"));
  EXPECT_EQ(at(h, {"anthropic", "config_snippet"}), "null");
  EXPECT_EQ(at(h, {"anthropic", "requires_flag"}), "null");
  EXPECT_EQ(at(h, {"mcp", "add_command"}), quoted("claude mcp add --scope user lanternwick -- lanternwick mcp"));
  EXPECT_EQ(at(h, {"mcp", "config_path"}), quoted("~/.claude.json"));
  EXPECT_EQ(at(h, {"mcp", "supported"}), "true");
  for (const char* copied : {"notes", "sources", "warning"}) EXPECT_NE(at(h, {copied}), "missing") << copied;
}

TEST(AgentConnect, CodexRoutesOnlyThroughResponses) {
  const json::Value h = help({"codex", "work", "127.0.0.1:4100", "lanternwick"});
  EXPECT_EQ(at(h, {"openai", "responses"}), "true");
  EXPECT_EQ(at(h, {"openai", "chat_completions"}), "false");
  EXPECT_EQ(at(h, {"mcp", "config_snippet"}),
            quoted("[mcp_servers.lanternwick]\ncommand = \"lanternwick\"\nargs = [\"mcp\"]\n"));
}

TEST(AgentConnect, HermesSnippetsCarryTheToolAndTheRoute) {
  const json::Value h = help({"hermes", "work", "127.0.0.1:4100", "/usr/local/bin/lanternwick"});
  EXPECT_EQ(at(h, {"mcp", "config_snippet"}),
            quoted("mcp_servers:\n  lanternwick:\n    command: \"/usr/local/bin/lanternwick\"\n    args: [\"mcp\"]\n"));
  EXPECT_EQ(at(h, {"anthropic", "config_snippet"}),
            quoted("providers:\n  lanternwick:\n    api: \"http://127.0.0.1:4100/claude/work\"\n"
                   "    key_cmd: \"/usr/local/bin/lanternwick agents key\"\n    transport: anthropic_messages\n"));
}

// "{key_cmd}" and "{key}" are told apart, and a placeholder that stands bare, as in a command
// line, is filled with its text as it is.
TEST(AgentConnect, SnippetPlaceholdersInTheirOrder) {
  auto catalog = json::read_strict(
      R"({"agents":[{"id":"a","proxy_ok":true,"anthropic":{"supported":true,"suffix":"/s",)"
      R"("config_snippet":"b={base} c={key_cmd} k={key} {base}"}}]})");
  ASSERT_TRUE(catalog.ok());
  auto answer = run_agent_connect(*catalog, {"a", "g", "h:1", "/p q/lw"});
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, {"anthropic", "config_snippet"}),
            quoted("b=http://h:1/claude/g/s c='/p q/lw' agents key k=$('/p q/lw' agents key) http://h:1/claude/g/s"));
  // No "openai" object, no "level", no "mcp": null blocks and members, never a refusal.
  EXPECT_EQ(at(*answer, {"openai"}), "null");
  EXPECT_EQ(at(*answer, {"launch"}), "null");
  EXPECT_EQ(at(*answer, {"mcp"}), R"({"add_command":null,"config_path":null,"config_snippet":null,"supported":null})");
}

TEST(AgentConnect, UnknownAgentIsRefused) {
  for (const char* agent : {"cursor-agent", "", "Claude-Code"}) {
    auto answer = run_agent_connect({agent, "work", "127.0.0.1:4100", "lanternwick"});
    ASSERT_FALSE(answer.ok()) << agent;
    EXPECT_EQ(answer.message(), agent_message::kUnknownAgent);
  }
}

}  // namespace
}  // namespace lanternwick
