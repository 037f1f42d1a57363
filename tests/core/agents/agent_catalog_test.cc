// The agent catalog compiled into the program: its shape, the lookups, the full-access table and
// the runner names, and how a damaged or odd catalog text reads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "core/agents/agent_catalog.h"

namespace lanternwick {

// Failures show an entry as its three lists.
void PrintTo(const FullAccess& access, std::ostream* out) {
  auto list = [&](const std::vector<std::string>& items) {
    for (const auto& item : items) *out << " " << item;
  };
  *out << "args:";
  list(access.args);
  *out << " env:";
  for (const auto& [name, value] : access.env) *out << " " << name << "=" << value;
  *out << " named:";
  list(access.named);
}

namespace {

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value missing;
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found ? *found : missing;
}

std::string text_or_null(const json::Value& value) { return value.is_string() ? value.as_string() : "null"; }

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members()) keys.push_back(m.key);
  return keys;
}

TEST(AgentCatalog, TopLevelMembersInDocumentOrder) {
  const json::Value catalog = parse_agent_catalog();
  EXPECT_EQ(keys_of(catalog), (std::vector<std::string>{"schema", "as_of", "research", "agents", "ranking_source",
                                                         "openrouter_recommended", "openrouter_recommended_note"}));
  EXPECT_EQ(json::write_value(member(catalog, "schema")), "1");
  EXPECT_EQ(member(catalog, "as_of").as_string(), "2026-10-05");
  EXPECT_EQ(member(catalog, "research").as_string(), "docs/research/agents-2026-10-05.md");
}

// The thirty agents in document order, with what decides how each is started and connected.
TEST(AgentCatalog, AgentsTable) {
  const struct {
    const char* id;
    const char* name;
    const char* kind;
    const char* binary;
    const char* level;
    const char* proxy_ok;  // "true", "false" or "null"
    const char* headless;  // "null" when the tool has no such mode
    bool mcp;
    const char* anthropic_via;  // "null" when unsupported
    const char* openai;         // "responses", "chat", "both" or "none"
    bool openrouter;
    bool full_access;
  } cases[] = {
      {"hermes", "Hermes Agent", "cli", "hermes", "proxy", "true", R"(hermes -z "<prompt>")", true, "config", "both", true, true},
      {"kilo", "Kilo Code + Kilo CLI", "cli+ide", "kilo", "proxy", "true", R"(kilo run --auto "<prompt>")", true, "config", "both", true, false},
      {"claude-code", "Claude Code", "cli+ide", "claude", "launch", "true", R"(claude -p "<prompt>")", true, "env", "none", false, true},
      {"cline", "Cline + Cline CLI", "cli+ide", "cline", "proxy", "true", R"(cline "<prompt>")", true, "config", "both", false, false},
      {"freebuff", "Freebuff", "cli+desktop", "freebuff", "mcp", "false", "null", true, "null", "none", false, false},
      {"omp", "omp (oh-my-pi)", "cli", "omp", "proxy", "true", R"(omp -p "<prompt>")", true, "env", "both", true, false},
      {"codex", "Codex CLI", "cli", "codex", "proxy", "true", R"(codex exec "<prompt>")", true, "null", "responses", false, true},
      {"command-code", "Command Code", "cli+desktop", "cmd", "proxy", "true", R"(cmd -p "<prompt>")", true, "config", "both", false, false},
      {"pi", "pi", "cli", "pi", "proxy", "true", R"(pi -p "<prompt>")", true, "config", "both", true, true},
      {"deepseek-harness", "DeepSeek Harness", "cli+desktop", "dsh", "proxy", "null", R"(dsh --profile headless "<prompt>")", true, "config", "both", false, false},
      {"openclaw", "OpenClaw", "cli+desktop", "openclaw", "proxy", "true", R"(openclaw agent exec "<prompt>")", true, "env", "both", false, false},
      {"openhands", "OpenHands CLI", "cli", "openhands", "proxy", "true", R"(openhands --headless -t "<prompt>")", true, "env", "both", false, false},
      {"zcode", "ZCode", "cli+desktop", "zcode", "proxy", "true", R"(zcode -p "<prompt>")", true, "config", "both", false, false},
      {"kimi-code", "Kimi Code CLI", "cli", "kimi", "proxy", "true", R"(kimi -p "<prompt>")", true, "config", "both", true, true},
      {"auggie", "Auggie CLI", "cli", "auggie", "mcp", "false", R"(auggie --print "<prompt>")", true, "null", "none", false, false},
      {"aider", "Aider", "cli", "aider", "launch", "true", R"(aider --message "<prompt>" --yes-always)", false, "env", "chat", true, true},
      {"opencode", "OpenCode", "cli", "opencode", "proxy", "true", R"(opencode run "<prompt>")", true, "config", "both", true, true},
      {"continue", "Continue + cn", "cli+ide", "cn", "proxy", "true", R"(cn -p "<prompt>")", true, "config", "both", false, false},
      {"goose", "Goose", "cli+desktop", "goose", "launch", "true", R"(goose run -t "<prompt>")", true, "env", "both", true, true},
      {"gemini-cli", "Gemini CLI", "cli", "gemini", "mcp", "false", R"(gemini -p "<prompt>")", true, "null", "none", false, false},
      {"qwen-code", "Qwen Code", "cli", "qwen", "launch", "true", R"(qwen -p "<prompt>")", true, "env", "both", true, false},
      {"crush", "Crush", "cli", "crush", "proxy", "true", R"(crush run "<prompt>")", true, "config", "both", true, false},
      {"zed", "Zed agent", "ide", "zed", "proxy", "true", "null", true, "config", "both", false, false},
      {"amp", "Amp", "cli+desktop", "amp", "mcp", "null", R"(amp -x "<prompt>")", true, "config", "both", false, false},
      {"cursor-cli", "Cursor CLI", "cli", "agent", "mcp", "false", R"(agent -p "<prompt>")", true, "null", "none", false, false},
      {"copilot-cli", "GitHub Copilot CLI", "cli", "copilot", "proxy", "true", R"(copilot -p "<prompt>" --allow-all-tools)", true, "env", "both", false, false},
      {"factory-droid", "Factory Droid", "cli+desktop", "droid", "proxy", "true", R"(droid exec "<prompt>")", true, "config", "both", false, false},
      {"warp", "Warp", "cli+desktop", "warp", "mcp", "false", "null", true, "null", "chat", false, false},
      {"kiro-cli", "Kiro CLI", "cli", "kiro-cli", "mcp", "false", R"(kiro-cli chat --no-interactive --trust-all-tools "<prompt>")", true, "null", "none", false, false},
      {"devin", "Devin Desktop / Devin CLI (formerly Windsurf/Cascade)", "cli+ide", "devin", "mcp", "false", R"(devin -p "<prompt>")", true, "null", "none", false, false},
  };
  const json::Value catalog = parse_agent_catalog();
  const auto& agents = member(catalog, "agents").items();
  ASSERT_EQ(agents.size(), std::size(cases));
  for (size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(member(a, "id").as_string(), c.id);
    EXPECT_EQ(member(a, "name").as_string(), c.name);
    EXPECT_EQ(member(a, "kind").as_string(), c.kind);
    EXPECT_EQ(member(a, "binary").as_string(), c.binary);
    EXPECT_EQ(member(a, "level").as_string(), c.level);
    EXPECT_EQ(json::write_value(member(a, "proxy_ok")), c.proxy_ok);
    EXPECT_EQ(text_or_null(member(a, "headless")), c.headless);
    EXPECT_EQ(member(member(a, "mcp"), "supported").as_bool(), c.mcp);
    const json::Value& anthropic = member(a, "anthropic");
    EXPECT_EQ(member(anthropic, "supported").as_bool(), std::string(c.anthropic_via) != "null");
    EXPECT_EQ(text_or_null(member(anthropic, "via")), c.anthropic_via);
    const json::Value& openai = member(a, "openai");
    const bool responses = member(openai, "responses").is_bool() && member(openai, "responses").as_bool();
    const bool chat = member(openai, "chat_completions").as_bool();
    const std::string formats = responses && chat ? "both" : responses ? "responses" : chat ? "chat" : "none";
    EXPECT_EQ(formats, c.openai);
    EXPECT_EQ(a.find("openrouter") != nullptr, c.openrouter);
    EXPECT_EQ(a.find("full_access") != nullptr, c.full_access);
    // Only the first thirteen are ranked, 1 to 13 in document order.
    EXPECT_EQ(json::write_value(member(a, "openrouter_rank")), i < 13 ? std::to_string(i + 1) : "null");
  }
}

// What every reader relies on: unique ids of the allowed letters, every member present in its
// order, and the level rule's demands on the routes.
TEST(AgentCatalog, EveryRecordKeepsTheSchema) {
  const std::vector<std::string> layout = {"id", "name", "maker", "kind", "url", "license", "openrouter_rank", "install",
                                           "binary", "headless", "full_access", "mcp", "anthropic", "openai",
                                           "openrouter", "proxy_ok", "level", "subscription_warning", "notes", "sources"};
  std::set<std::string> ids, warned;
  int add_commands = 0;
  const json::Value catalog = parse_agent_catalog();
  for (const auto& a : member(catalog, "agents").items()) {
    const std::string id = member(a, "id").as_string();
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.insert(id).second);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    std::vector<std::string> expected;
    for (const auto& key : layout) {
      if ((key != "full_access" && key != "openrouter") || a.find(key)) expected.push_back(key);
    }
    EXPECT_EQ(keys_of(a), expected);
    EXPECT_EQ(keys_of(member(a, "mcp")), (std::vector<std::string>{"supported", "add_command", "config_path", "config_snippet"}));
    EXPECT_EQ(keys_of(member(a, "anthropic")), (std::vector<std::string>{"supported", "via", "base_env", "key_env", "extra_env",
                                                                          "suffix", "config_snippet", "requires_flag"}));
    EXPECT_EQ(keys_of(member(a, "openai")),
              (std::vector<std::string>{"responses", "chat_completions", "via", "base_env", "key_env", "notes"}));
    const json::Value& mcp = member(a, "mcp");
    if (member(mcp, "add_command").is_string()) ++add_commands;
    // Each way of registering the MCP server names the tool's command through a placeholder.
    for (const char* how : {"add_command", "config_snippet"}) {
      if (!member(mcp, how).is_string()) continue;
      EXPECT_NE(member(mcp, how).as_string().find("{mcp_"), std::string::npos) << how;
    }
    if (member(mcp, "supported").as_bool()) {
      EXPECT_TRUE(member(mcp, "config_path").is_string());
      EXPECT_TRUE(member(mcp, "add_command").is_string() || member(mcp, "config_snippet").is_string());
    }
    if (member(a, "level").as_string() == "launch") {
      EXPECT_TRUE(member(member(a, "anthropic"), "base_env").is_string());
      EXPECT_TRUE(member(member(a, "anthropic"), "key_env").is_string());
    }
    if (a.find("openrouter")) {
      EXPECT_TRUE(member(member(a, "openrouter"), "key_env").is_string());
    }
    if (member(a, "subscription_warning").is_string()) warned.insert(id);
    EXPECT_FALSE(member(a, "sources").items().empty());
  }
  EXPECT_EQ(add_commands, 13);
  EXPECT_EQ(warned, (std::set<std::string>{"hermes", "omp", "pi", "openclaw"}));
}

TEST(AgentCatalog, RecommendedOpenRouterModels) {
  const struct {
    const char* id;
    const char* name;
    const char* maker;
    const char* context;
    double price;
    const char* use;
  } cases[] = {
      {"moonshotai/kimi-k3.1-pro", "Kimi K3.1 Pro", "Moonshot AI", "1048576", 2.0, "Decisions and code"},
      {"anthropic/claude-sonnet-5.5", "Claude Sonnet 5.5", "Anthropic", "1000000", 2.0, "Checking work"},
      {"z-ai/glm-5.3", "GLM 5.3", "Z.ai", "1048576", 0.0699, "Bulk work"},
      {"deepseek/deepseek-v4.1-flash", "DeepSeek V4.1 Flash", "DeepSeek", "1048576", 0.051, "Bulk work"},
      {"xiaomi/mimo-v2.6-pro", "MiMo V2.6 Pro", "Xiaomi", "1050000", 0.435, "Users' requests and content"},
  };
  const json::Value catalog = parse_agent_catalog();
  const auto& models = member(catalog, "openrouter_recommended").items();
  ASSERT_EQ(models.size(), std::size(cases));
  for (size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(keys_of(models[i]),
              (std::vector<std::string>{"id", "name", "maker", "context", "input_usd_per_million", "use", "url"}));
    EXPECT_EQ(member(models[i], "id").as_string(), cases[i].id);
    EXPECT_EQ(member(models[i], "name").as_string(), cases[i].name);
    EXPECT_EQ(member(models[i], "maker").as_string(), cases[i].maker);
    EXPECT_EQ(json::write_value(member(models[i], "context")), cases[i].context);
    EXPECT_EQ(member(models[i], "input_usd_per_million").kind(), json::Kind::floating);
    double price = 0;
    ASSERT_TRUE(member(models[i], "input_usd_per_million").get_double(price));
    EXPECT_EQ(price, cases[i].price);
    EXPECT_EQ(member(models[i], "use").as_string(), cases[i].use);
  }
}

TEST(AgentCatalog, FindsAnAgentByItsExactId) {
  auto claude = find_catalog_agent("claude-code");
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(member(*claude, "binary").as_string(), "claude");
  // Runner names, another letter case and surrounding spaces are not catalog ids.
  for (const char* id : {"cursor-agent", "kiro", "Claude-Code", " claude-code", "claude", ""}) {
    EXPECT_FALSE(find_catalog_agent(id).has_value()) << id;
  }
  EXPECT_TRUE(find_catalog_agent("cursor-cli").has_value());
  EXPECT_TRUE(find_catalog_agent("kiro-cli").has_value());
}

TEST(AgentCatalog, RunnerNamesBothWays) {
  EXPECT_EQ(runner_kind_of("cursor-cli"), "cursor-agent");
  EXPECT_EQ(runner_kind_of("kiro-cli"), "kiro");
  EXPECT_EQ(runner_kind_of("codex"), "codex");
  EXPECT_EQ(catalog_id_of_runner("cursor-agent"), "cursor-cli");
  EXPECT_EQ(catalog_id_of_runner("kiro"), "kiro-cli");
  EXPECT_EQ(catalog_id_of_runner("hermes"), "hermes");
}

TEST(AgentCatalog, FullAccessTableOfTheCatalog) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* id;
    FullAccess access;
  } cases[] = {
      {"aider", {{"--yes-always"}, {}, {"--yes-always"}}},
      {"claude-code",
       {{"--dangerously-skip-permissions"},
        {},
        {"--dangerously-skip-permissions", "--permission-mode", "--allow-dangerously-skip-permissions"}}},
      {"codex",
       {{"-c", R"(approval_policy="never")", "-c", R"(sandbox_mode="danger-full-access")"},
        {},
        {"--dangerously-bypass-approvals-and-sandbox", "--yolo", "--full-auto", "-a", "--ask-for-approval", "-s",
         "--sandbox", "approval_policy", "sandbox_mode"}}},
      {"goose", {{}, Env{{"GOOSE_MODE", "auto"}}, {}}},
      {"hermes", {{"--yolo"}, {}, {"--yolo"}}},
      {"kimi-code", {{"--auto"}, {}, {"--auto", "--yolo", "-y", "--plan"}}},
      {"opencode", {{"--auto"}, {}, {"--auto"}}},
      {"pi", {{"--approve"}, {}, {"--approve", "-a", "--no-approve", "-na"}}},
  };
  const FullAccessTable table = build_full_access_table(parse_agent_catalog());
  ASSERT_EQ(table.size(), std::size(cases));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(table[i].first, cases[i].id);
    EXPECT_EQ(table[i].second, cases[i].access);
    const FullAccess* kept = find_full_access(cases[i].id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, cases[i].access);
  }
  EXPECT_EQ(find_full_access("kilo"), nullptr);
  EXPECT_EQ(find_full_access("Goose"), nullptr);
}

TEST(AgentCatalog, TextThatIsNotJsonReadsAsAnEmptyCatalog) {
  for (const char* text : {"", "{\"agents\": [", "not json", "{\"agents\":[]} trailing"}) {
    const json::Value catalog = parse_agent_catalog(text);
    EXPECT_EQ(json::write_value(catalog), R"({"agents":[]})") << text;
    EXPECT_FALSE(find_catalog_agent(catalog, "codex").has_value());
    EXPECT_TRUE(build_full_access_table(catalog).empty());
  }
}

// Readers take what is of the right type and pass over the rest; of two records with one id a
// lookup finds the first and the full-access table keeps the last.
TEST(AgentCatalog, OddRecordsAndRepeatedIds) {
  const json::Value catalog = parse_agent_catalog(R"({"agents":[
      7,
      {"id": 3, "full_access": {"args": ["--numeric-id"]}},
      {"id": "zz", "binary": "first", "full_access": {"args": ["--one", 2, "--two"], "env": {"B": "2", "A": "1", "C": 3},
                                                      "named": "--not-a-list"}},
      {"id": "plain"},
      {"id": "odd", "full_access": true},
      {"id": "zz", "binary": "second", "full_access": {"args": ["--last"]}},
      {"id": "aa", "full_access": {}}]})");
  auto first = find_catalog_agent(catalog, "zz");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(member(*first, "binary").as_string(), "first");
  EXPECT_FALSE(find_catalog_agent(catalog, "3").has_value());

  const FullAccessTable table = build_full_access_table(catalog);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].first, "aa");
  EXPECT_EQ(table[0].second, FullAccess{});
  EXPECT_EQ(table[1].first, "odd");
  EXPECT_EQ(table[1].second, FullAccess{});
  EXPECT_EQ(table[2].first, "zz");
  EXPECT_EQ(table[2].second, (FullAccess{{"--last"}, {}, {}}));

  const FullAccessTable first_only = build_full_access_table(parse_agent_catalog(R"({"agents":[
      {"id": "zz", "full_access": {"args": ["--one", 2, "--two"], "env": {"B": "2", "A": "1", "C": 3}, "named": "x"}}]})"));
  ASSERT_EQ(first_only.size(), 1u);
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(first_only[0].second, (FullAccess{{"--one", "--two"}, Env{{"A", "1"}, {"B", "2"}}, {}}));
  EXPECT_TRUE(build_full_access_table(parse_agent_catalog(R"({"agents":{}})")).empty());
}

}  // namespace
}  // namespace lanternwick
