// Launches of catalog agents through `lanternwick serve`, their launch scope, records and events:
// the stand-in `catalog-agent` of tests/support/programs, installed under the agents' program
// names, runs in a tmux server of the test's own and records what it was started with.
#include <fstream>

#include <unistd.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/digest_names.h"
#include "platform/user_folders.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/stand_in_runs.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

class CatalogLaunches : public Tool {
 protected:
  void SetUp() override {
    server_ = "lw-" + dir_.path().filename().string();
    // Claude Code's stand-in hands a session to agent-session, which stays until it is ended.
    use_only_stand_ins({"claude", "agent-session"});
    for (const char* name : {"goose", "pi", "crush", "opencode", "hermes"}) {
      fs::copy(fs::path(kStandInsDir) / "catalog-agent", dir_.path() / "programs" / name);
    }
    extra_env_["STAND_IN_RUNS"] = (fs::path(data()) / "stand-in-runs").string();
    extra_env_["SHELL"] = "/bin/sh";
    extra_env_["TMUX"] = "";
    extra_env_["HOME"] = (dir_.path() / "home").string();
    extra_env_["PI_CODING_AGENT_DIR"] = "";
    extra_env_["LANTERNWICK_TERMINAL"] = "/usr/bin/tmux -L " + server_ + " new-session -d";
    extra_env_["OPENROUTER_API_KEY"] = "sk-or-v1-service-own";
    fs::create_directories(work());
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  }
  void TearDown() override { run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {}); }

  fs::path work() const { return dir_.path() / "work"; }
  fs::path data_path() const { return fs::path(data()); }
  std::string folder() const { return fs::canonical(work()).string(); }

  json::Value read_json(const fs::path& path) {
    auto value = json::read_strict(TempDir::read(path));
    EXPECT_TRUE(value.ok()) << path;
    return value.ok() ? *value : json::Value();
  }
  json::Value record(const std::string& id) { return read_json(data_path() / "launches" / (id + ".json")); }

  // Waits for the `count`-th stand-in run and gives it.
  json::Value run_number(size_t count) {
    return wait_for_stand_in_run(data_path() / "stand-in-runs", count).run;
  }
  std::string openrouter(const std::string& agent, const std::string& extra = "") {
    return R"({"operation":"launch_agent","agent":")" + agent + R"(","via":"openrouter","working_directory":")" +
           folder() + "\"" + extra + "}";
  }
  // A group "team" holding the work folder, with its own OpenRouter key.
  void team_with_key() {
    op(R"({"operation":"save_project","name":"Team","folders":[")" + folder() + R"("],"account_ids":[]})");
    secret_op(R"({"operation":"agent_key_set","service":"openrouter","pool":"team","key":"sk-or-v1-team-key"})");
    secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  }

  // An operation that carries a secret, given on standard input.
  json::Value secret_op(const std::string& operation) { return answer(tool({"op", "-"}, operation)); }

  std::string server_;
};

TEST_F(CatalogLaunches, GooseOnTheGroupsOpenRouterKey) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  team_with_key();
  auto owner = serve();
  json::Value launched = op(openrouter("goose", R"(,"model":"moonshotai/kimi-k2")"));
  EXPECT_TRUE(launched.find("launched")->as_bool());
  EXPECT_EQ(text(launched.find("via")), "openrouter");
  EXPECT_EQ(text(launched.find("model_choice")), "launch");
  EXPECT_EQ(json::write_value(*launched.find("key_slot")), R"({"group":"team"})");
  const std::string launch_id = text(launched.find("launch_id"));
  ASSERT_FALSE(launch_id.empty()) << json::write_value(launched);

  const fs::path home = data_path() / "runtimes" / "agent-goose-openrouter";
  const std::string script = TempDir::read(home / "launch.command");
  EXPECT_EQ(script.find("sk-or-v1"), std::string::npos);
  EXPECT_NE(script.find("'--pool' 'team' '--to-pipe'"), std::string::npos) << script;
  json::Value run = run_number(1);
  const json::Value& env = *run.find("env");
  EXPECT_EQ(text(env.find("OPENROUTER_API_KEY")), "sk-or-v1-team-key");
  EXPECT_EQ(text(env.find("GOOSE_MODEL")), "moonshotai/kimi-k2");
  EXPECT_EQ(text(env.find("GOOSE_PROVIDER")), "openrouter");
  EXPECT_EQ(text(env.find("GOOSE_MODE")), "auto");
  EXPECT_EQ(text(env.find("LANTERNWICK_LAUNCH_ID")), launch_id);
  EXPECT_EQ(text(run.find("cwd")), folder());
  EXPECT_EQ(text(record(launch_id).find("home_path")), "runtimes/agent-goose-openrouter");
  EXPECT_FALSE(fs::exists(home / ".launch-pending")) << "the started script gives up the launch's mark";

  // Asking for prompts drops the full-access variable.
  op(R"({"operation":"agent_permissions","mode":"ask"})");
  op(openrouter("goose", R"(,"model":"moonshotai/kimi-k2")"));
  EXPECT_EQ(run_number(2).find("env")->find("GOOSE_MODE"), nullptr);
}

TEST_F(CatalogLaunches, OpenRouterRefusals) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  auto owner = serve();
  EXPECT_EQ(refusal(openrouter("goose", R"(,"model":"moonshotai/kimi-k2")")),
            "No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.\n");
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  struct Case {
    std::string operation;
    std::string expected;
  };
  const Case cases[] = {
      {openrouter("goose", R"(,"model":"kimi-k2")"),
       "A model is an OpenRouter id such as moonshotai/kimi-k2 (letters, digits and / . _ : -)."},
      {openrouter("goose"),
       "Choose a model for this launch, or set the key's default model on the API keys page or with lanternwick "
       "agents openrouter model."},
      {openrouter("nobody"), "Unknown agent. `lanternwick agents list` names them."},
      {R"({"operation":"launch_agent","agent":"goose","via":"openrouter","working_directory":")" + data() + "\"}",
       "Choose an existing project folder."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.operation), c.expected + "\n") << c.operation;
  EXPECT_FALSE(fs::exists(data_path() / "runtimes"));

  // An agent that takes no model launches on the computer's key and names none.
  json::Value crush = op(openrouter("crush"));
  EXPECT_TRUE(crush.find("model")->is_null());
  EXPECT_EQ(text(crush.find("model_choice")), "agent");
  EXPECT_EQ(text(crush.find("key_slot")), "machine");
  EXPECT_EQ(text(run_number(1).find("env")->find("OPENROUTER_API_KEY")), "sk-or-v1-machine-key");
}

TEST_F(CatalogLaunches, PiGetsAnIsolatedHomeFromThePersonsAgentFolder) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const fs::path person = dir_.path() / "home" / ".pi" / "agent";
  fs::create_directories(person / "skills");
  std::ofstream(person / "settings.json") << R"({"theme":"dark","apiKey":"secret-value"})";
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  auto owner = serve();
  op(openrouter("pi", R"(,"model":"moonshotai/kimi-k2")"));
  const fs::path isolated = data_path() / "runtimes" / "agent-pi-openrouter" / "agent-home";
  EXPECT_EQ(fs::read_symlink(isolated / "skills"), person / "skills");
  EXPECT_EQ(TempDir::read(isolated / "settings.json"), R"({"theme":"dark"})");
  json::Value run = run_number(1);
  EXPECT_EQ(text(run.find("env")->find("PI_CODING_AGENT_DIR")), isolated.string());
  std::vector<std::string> argv;
  for (const json::Value& arg : run.find("argv")->items()) argv.push_back(arg.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{"--provider", "openrouter", "--model", "moonshotai/kimi-k2", "--approve"}));
}

TEST_F(CatalogLaunches, PiAgentFolderInsideTheDefaultDataFolderIsNotThePersons) {
  const fs::path person = dir_.path() / "home" / ".pi" / "agent";
  fs::create_directories(person / "skills");
  const fs::path home = dir_.path() / "home";
  const fs::path own = *platform::default_data_folder([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  }) / "pi";
  fs::create_directories(own / "themes");
  extra_env_["PI_CODING_AGENT_DIR"] = own.string();
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  auto owner = serve();
  op(openrouter("pi", R"(,"model":"moonshotai/kimi-k2")"));
  const fs::path isolated = data_path() / "runtimes" / "agent-pi-openrouter" / "agent-home";
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(isolated / "skills", ec), person / "skills");
  EXPECT_FALSE(fs::exists(fs::symlink_status(isolated / "themes", ec)));
}

TEST_F(CatalogLaunches, ThroughTheProxyOnlyAnApiKeyAccountServes) {
  auto launch = [&](const std::string& pool) {
    return R"({"operation":"launch_agent","agent":"goose","via":"proxy","pool":")" + pool +
           R"(","working_directory":")" + folder() + R"("})";
  };
  EXPECT_EQ(refusal(launch("default")), "Start the desktop app or 'lanternwick serve' before login or launch.\n");
  const std::string oauth = text(secret_op(
      R"({"operation":"add","label":"Sub","provider":"claude","kind":"oauth","pool":"default","secret":"{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-sub\",\"refreshToken\":\"sk-ant-ort01-sub\",\"expiresAt\":4102444800000}}"})")
                                     .find("id"));
  auto owner = serve();
  EXPECT_EQ(refusal(launch("nowhere")), "Select an API-key account in this pool first.\n");
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + oauth + R"("})");
  EXPECT_EQ(refusal(launch("default")),
            "This pool's selected account is a subscription sign-in, which its provider allows only in Claude Code or "
            "Codex. Select an API-key account in this pool for other agents.\n");
  EXPECT_FALSE(fs::exists(data_path() / "runtimes" / "agent-goose-default"));
}

// Claude Code on the pay-per-token group's API key, through the group's proxy route: it holds the
// proxy's agents key, never the account's key, and its request reaches the provider with that key.
TEST_F(CatalogLaunches, ClaudeCodeThroughTheProxyHoldsOnlyTheAgentsKey) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  RuntimeConfig config;
  config.worker_threads = 1;
  std::unique_ptr<AsyncRuntime> runtime = std::move(AsyncRuntime::start(config)).value();
  FakeProvider provider(*runtime);
  provider.set_fallback("POST", "/v1/messages", FakeAnswer::json(200, R"({"type":"message"})"));
  for (const char* name : {"LANTERNWICK_CLAUDE_BASE", "LANTERNWICK_CONSOLE_BASE"}) {
    extra_env_[name] = provider.base_url();
  }
  fs::create_directories(data_path() / "stand-in-runs");
  std::ofstream(data_path() / "stand-in-runs" / "call-proxy").close();
  fs::copy(fs::path(kStandInsDir) / "catalog-agent", dir_.path() / "programs" / "claude",
           fs::copy_options::overwrite_existing);
  // The pay-per-token group turns on only under a daily ceiling.
  const fs::path ceilings = data_path() / "spend.json";
  std::ofstream(ceilings) << R"({"ceilings":[{"scope":{"kind":"project","pool":"tokens"},"cents":100,"set_at":1}]})";
  fs::permissions(ceilings, fs::perms::owner_read | fs::perms::owner_write);
  const json::Value added = secret_op(R"({"operation":"add","label":"Key","provider":"claude","kind":"api_key",)"
                                      R"("pool":"default","secret":"sk-ant-api03-pool-key"})");
  ASSERT_EQ(text(added.find("pool")), "tokens");
  op(R"({"operation":"project_edit","pool":"tokens","add_folders":[")" + folder() + R"("]})");
  // No operation of this build switches that group on or selects its key: the stored file does.
  const fs::path accounts = data_path() / "accounts.json";
  std::string stored = TempDir::read(accounts);
  for (size_t at = stored.find(R"(,"off":true)"); at != std::string::npos; at = stored.find(R"(,"off":true)")) {
    stored.erase(at, 11);
  }
  const std::string route = R"("claude:tokens":")" + text(added.find("id")) + "\"";
  if (size_t empty = stored.find(R"("routes":{})"); empty != std::string::npos) {
    stored.insert(empty + 10, route);
  } else {
    stored.insert(stored.find(R"("routes":{)") + 10, route + ",");
  }
  std::ofstream(accounts, std::ios::trunc) << stored;
  auto owner = serve();
  json::Value launched = op(R"({"operation":"launch_agent","agent":"claude-code","via":"proxy","pool":"tokens",)"
                            R"("model":"claude-sonnet-5-5","working_directory":")" + folder() + R"("})");
  EXPECT_TRUE(launched.find("metered")->as_bool()) << json::write_value(launched);
  json::Value run = run_number(1);
  const json::Value proxy = read_json(data_path() / "proxy.json");
  const json::Value& env = *run.find("env");
  EXPECT_EQ(text(env.find("ANTHROPIC_BASE_URL")),
            "http://127.0.0.1:" + json::write_value(*proxy.find("port")) + "/claude/tokens");
  EXPECT_EQ(text(env.find("ANTHROPIC_API_KEY")), agents_digest_name(text(proxy.find("token"))));
  EXPECT_EQ(text(env.find("LANTERNWICK_SESSION")), "managed:claude:tokens");
  EXPECT_EQ(json::write_value(*run.find("proxy_status")), "200") << json::write_value(run);
  const std::vector<ReceivedRequest> sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.first("x-api-key").value_or(""), "sk-ant-api03-pool-key");
  EXPECT_FALSE(sent[0].headers.first("authorization"));
  std::vector<std::string> argv;
  for (const json::Value& arg : run.find("argv")->items()) argv.push_back(arg.as_string());
  // Claude Code refuses its full-access flag under root: started by root, it asks.
  std::vector<std::string> expected = {"--model", "claude-sonnet-5-5"};
  if (::geteuid() != 0) expected.push_back("--dangerously-skip-permissions");
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(TempDir::read(data_path() / "runtimes" / "agent-claude-code-tokens" / "launch.command").find("sk-ant-api03"),
            std::string::npos);
}

// The words agents connect hands out start Claude Code on the group's account in a terminal; a
// near miss of the agent's id is named.
TEST_F(CatalogLaunches, AgentsLaunchStartsClaudeCodeOnTheGroupsAccount) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const json::Value added = answer(tool({"op", "-"}, add_operation("Work", kClaudeSignIn)));
  auto owner = serve();
  ASSERT_EQ(tool({"accounts", "select", text(added.find("id"))}).exit_code, 0);
  const ChildResult launched =
      tool({"--json", "agents", "launch", "claude-code", "--pool", "default", "--dir", folder()});
  ASSERT_EQ(launched.exit_code, 0) << launched.out << launched.err;
  // The group's own account, managed through its route, in a terminal window of its own.
  const json::Value session = read_json(data_path() / "runtimes" / "claude-default" / ".session.json");
  EXPECT_EQ(text(session.find("account_id")), text(added.find("id"))) << json::write_value(session);
  // Claude Code started in the window and stays there.
  EXPECT_EQ(text(run_number(1).find("agent")), "claude");
  EXPECT_EQ(run_child({"/usr/bin/tmux", "-L", server_, "list-sessions"}, {}).exit_code, 0) << "no window opened";

  const ChildResult typo = tool({"agents", "launch", "claude", "--pool", "default", "--dir", folder()});
  EXPECT_EQ(typo.exit_code, 1);
  EXPECT_EQ(typo.err, "Unknown agent. `lanternwick agents list` names them. Did you mean claude-code?\n");
}

TEST_F(CatalogLaunches, HermesOnANamedAnthropicKey) {
  secret_op(R"({"operation":"anthropic_key_set","name":"work","key":"sk-ant-api03-work-key"})");
  auto owner = serve();
  auto launch = [&](const std::string& extra) {
    return R"({"operation":"launch_agent","agent":"hermes","via":"anthropic","working_directory":")" + folder() +
           "\"" + extra + "}";
  };
  EXPECT_EQ(refusal(launch(R"(,"model":"claude-sonnet-5-5")")),
            "No Anthropic key is saved under that name. Save one with lanternwick agents anthropic set <name>.\n");
  EXPECT_EQ(refusal(launch(R"(,"key":"work","model":"claude-sonnet-5-5","effort":"High")")),
            "Choose a reasoning level: none, minimal, low, medium, high, xhigh, max or ultra.\n");
  EXPECT_EQ(refusal(launch(R"(,"key":"work")")),
            "Choose a model for this launch, or set the key's default model with lanternwick agents anthropic model.\n");
  json::Value launched = op(launch(R"(,"key":"work","model":"claude-sonnet-5-5","effort":"high")"));
  EXPECT_EQ(text(launched.find("via")), "anthropic");
  EXPECT_EQ(text(launched.find("effort")), "high");
  const fs::path home = data_path() / "runtimes" / "agent-hermes-anthropic-work";
  const json::Value session = read_json(home / ".session.json");
  EXPECT_EQ(text(session.find("label")), "work \xc2\xb7 claude-sonnet-5-5 \xc2\xb7 high");
  EXPECT_EQ(text(session.find("account_id")), "anthropic:work");
  const std::string script = TempDir::read(home / "launch.command");
  EXPECT_NE(script.find("'anthropic' 'key' 'work' '--to-pipe'"), std::string::npos) << script;
  EXPECT_NE(script.find("\nunset OPENROUTER_API_KEY NOUS_API_KEY "), std::string::npos);
  EXPECT_EQ(script.find("sk-ant-api03"), std::string::npos);
  const std::string env_file = TempDir::read(home / "agent-home" / ".env");
  EXPECT_EQ(std::count(env_file.begin(), env_file.end(), '\n'), 53);
  json::Value run = run_number(1);
  EXPECT_EQ(text(run.find("env")->find("ANTHROPIC_API_KEY")), "sk-ant-api03-work-key");
  EXPECT_EQ(text(run.find("env")->find("HERMES_HOME")), (home / "agent-home").string());
  std::vector<std::string> argv;
  for (const json::Value& arg : run.find("argv")->items()) argv.push_back(arg.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{"--provider", "anthropic", "-m", "claude-sonnet-5-5", "--reasoning", "high",
                                            "--yolo"}));
}

TEST_F(CatalogLaunches, LaunchedNamesTheLauncherAndLinksTheParent) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  auto owner = serve();
  const std::string parent = text(op(openrouter("crush")).find("launch_id"));
  ASSERT_FALSE(parent.empty());
  json::Value launched = op(R"({"operation":"launched","by":{"by":"ci-bot","surface":"cli","parent":")" + parent +
                            R"("},"inner":)" + openrouter("crush") + "}");
  const std::string child = text(launched.find("launch_id"));
  ASSERT_FALSE(child.empty()) << json::write_value(launched);
  EXPECT_NE(child, parent);
  const json::Value session = read_json(data_path() / "runtimes" / "agent-crush-openrouter" / ".session.json");
  const json::Value child_record = record(child);
  for (const json::Value* by : {session.find("launched_by"), child_record.find("launched_by")}) {
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(text(by->find("by")), "ci-bot");
    EXPECT_EQ(text(by->find("surface")), "cli");
    EXPECT_EQ(text(by->find("parent")), parent);
  }
  EXPECT_EQ(json::write_value(*record(parent).find("continued_as")), R"({"id":")" + child + R"(","kind":"launch"})");
  EXPECT_EQ(json::write_value(*child_record.find("continued_from")), "[\"" + parent + "\"]");

  // The lineage from either end, once the child's program runs.
  run_number(2);
  json::Value lineage = op(R"({"operation":"launches","launch_id":")" + child + R"("})");
  ASSERT_EQ(lineage.find("up")->items().size(), 1u) << json::write_value(lineage);
  EXPECT_EQ(text(lineage.find("up")->items()[0].find("launch_id")), parent);
  EXPECT_EQ(text(lineage.find("up")->items()[0].find("via")), "parent");
  json::Value from_parent = op(R"({"operation":"launches","launch_id":")" + parent + R"("})");
  ASSERT_EQ(from_parent.find("down")->items().size(), 1u);
  EXPECT_EQ(text(from_parent.find("down")->items()[0].find("via")), "child");
  // The run home is the child's now: it speaks for the child alone.
  EXPECT_EQ(text(from_parent.find("launch")->find("state")), "ended");
  EXPECT_EQ(text(lineage.find("launch")->find("state")), "running");

  const std::string long_by(65, 'a');
  EXPECT_EQ(refusal(R"({"operation":"launched","by":{"by":")" + long_by + R"(","surface":"cli"},"inner":)" +
                    openrouter("crush") + "}"),
            "Name the launcher with up to 64 letters, digits, dots, hyphens or underscores.\n");
  EXPECT_EQ(refusal(R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"snapshot"}})"),
            "Only a launch can name who launched it.\n");
}

// Without a running service the tool runs the launch itself, and its record says the command line
// started it.
TEST_F(CatalogLaunches, ALaunchRunHereIsTheCommandLines) {
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  json::Value launched = op(openrouter("crush"));
  const std::string id = text(launched.find("launch_id"));
  ASSERT_FALSE(id.empty()) << json::write_value(launched);
  const json::Value kept = record(id);
  const json::Value* by = kept.find("launched_by");
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(text(by->find("surface")), "cli");
}

// A launch whose terminal cannot open, or exits with a failure before the launch's script has
// started, is refused after its registration: its record is marked as never started, and the
// home keeps no sign of a start.
TEST_F(CatalogLaunches, ALaunchThatCannotOpenItsTerminalIsMarkedNotStarted) {
  secret_op(R"({"operation":"agent_key_set","service":"openrouter","key":"sk-or-v1-machine-key"})");
  const fs::path home = data_path() / "runtimes" / "agent-crush-openrouter";
  const struct {
    std::string terminal;
    std::string refusal;
  } cases[] = {
      {(dir_.path() / "no-such-terminal").string(), "Terminal could not open.\n"},
      // A terminal that fails at once, as tmux new-window does without a server.
      {"/usr/bin/tmux -L " + server_ + "-none new-window {script}",
       "Terminal could not open: /usr/bin/tmux exited at once with status 1. Check LANTERNWICK_TERMINAL.\n"},
  };
  for (const auto& c : cases) {
    extra_env_["LANTERNWICK_TERMINAL"] = c.terminal;
    auto owner = serve();
    EXPECT_EQ(refusal(openrouter("crush")), c.refusal) << c.terminal;
    const json::Value session = read_json(home / ".session.json");
    const std::string launch_id = text(session.find("launch_id"));
    ASSERT_FALSE(launch_id.empty());
    const json::Value failed = record(launch_id);
    EXPECT_EQ(text(failed.find("ended")), "not_started") << c.terminal;
    const json::Value* ended_at = failed.find("ended_at");
    EXPECT_TRUE(ended_at != nullptr && ended_at->is_integer()) << c.terminal;
    EXPECT_FALSE(fs::exists(home / ".launch-pending")) << c.terminal;
  }
}

TEST_F(CatalogLaunches, LaunchesPagesAndNamedRecords) {
  fs::create_directories(data_path() / "launches");
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(data_path() / "launches" / ("l" + std::to_string(i) + ".json"))
        << R"({"launch_id":"l)" << i << R"(","launched_at":)" << 100 * i << R"(,"provider":"claude"})";
  }
  // The newest was dispatched and left its log.
  std::ofstream(data_path() / "launches" / "l3.json")
      << R"({"launch_id":"l3","launched_at":300,"provider":"claude","launched_by":{"dispatch":{"id":"d1"}}})";
  fs::create_directories(data_path() / "launches" / "logs");
  std::ofstream(data_path() / "launches" / "logs" / "l3.log") << "out";
  auto ids_of = [](const json::Value& answer) {
    std::vector<std::string> ids;
    for (const json::Value& item : answer.find("launches")->items()) ids.push_back(text(item.find("launch_id")));
    return ids;
  };
  json::Value one = op(R"({"operation":"launches","limit":0})");
  EXPECT_EQ(ids_of(one), std::vector<std::string>{"l3"});
  EXPECT_EQ(json::write_value(*one.find("next_before")), "300");
  EXPECT_EQ(json::write_value(*one.find("total")), "3");
  EXPECT_EQ(text(one.find("launches")->items()[0].find("state")), "ended");
  EXPECT_EQ(text(one.find("launches")->items()[0].find("agent")), "claude-code");
  EXPECT_EQ(text(one.find("launches")->items()[0].find("log")), (data_path() / "launches" / "logs" / "l3.log").string());
  json::Value rest = op(R"({"operation":"launches","limit":2,"before":300})");
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(json::write_value(*rest.find("next_before")), "100");
  EXPECT_TRUE(op(R"({"operation":"launches","limit":2,"before":100})").find("next_before")->is_null());

  json::Value named = op(R"({"operation":"launches","launch_ids":["l2","gone","l2"]})");
  EXPECT_EQ(ids_of(named), std::vector<std::string>{"l2"});
  EXPECT_EQ(json::write_value(*named.find("missing")), R"(["gone"])");
  EXPECT_EQ(json::write_value(*named.find("total")), "1");
  EXPECT_EQ(refusal(R"({"operation":"launches","launch_ids":[]})"), "Give from 1 to 64 launch ids.\n");
  EXPECT_EQ(refusal(R"({"operation":"launches","launch_id":"no_such"})"),
            "No launch has that id. List them with lanternwick sessions --history.\n");
}

TEST_F(CatalogLaunches, LaunchEventsRecordTheSession) {
  fs::create_directories(data_path() / "launches");
  std::ofstream(data_path() / "launches" / "l1.json") << R"({"launch_id":"l1","launched_at":1})";
  auto event = [&](const std::string& fields) {
    return json::write_value(op(R"({"operation":"launch_event","launch_id":"l1",)" + fields + "}"));
  };
  EXPECT_EQ(event(R"("event":"start","provider_session_id":")" + std::string(129, 'a') + "\""),
            R"({"recorded":false})");
  EXPECT_EQ(event(R"("event":"start","provider_session_id":"s-1","transcript":"/t/one.jsonl")"),
            R"({"recorded":true})");
  EXPECT_EQ(event(R"("event":"turn","provider_session_id":"s-1")"), R"({"recorded":true})");
  EXPECT_EQ(event(R"("event":"turn")"), R"({"recorded":true})");
  EXPECT_EQ(event(R"("event":"limit")"), R"({"recorded":true})");
  json::Value held = record("l1");
  EXPECT_EQ(text(held.find("provider_session_id")), "s-1");
  EXPECT_EQ(text(held.find("transcript")), "/t/one.jsonl");
  EXPECT_EQ(json::write_value(*held.find("turns")), "2");
  EXPECT_EQ(text(held.find("ended")), "limit");

  // Other provider sessions inside the launch: sixteen are kept, the seventeenth is not.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(event(R"("event":"start","provider_session_id":"n)" + std::to_string(i) + "\""),
              R"({"nested":true,"recorded":true})");
  }
  EXPECT_EQ(event(R"("event":"start","provider_session_id":"n16")"), R"({"nested":true,"recorded":false})");
  EXPECT_EQ(event(R"("event":"turn","provider_session_id":"n1")"), R"({"nested":true,"recorded":false})");
  EXPECT_EQ(record("l1").find("nested_sessions")->items().size(), 16u);
}

TEST_F(CatalogLaunches, RemovingAnAccountKeepsABusyOrLinkedHome) {
  auto add = [&](const std::string& label) {
    return text(secret_op(R"({"operation":"add","label":")" + label +
                   R"(","provider":"claude","kind":"oauth","pool":"default","secret":"{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-)" +
                   label + R"(\",\"refreshToken\":\"sk-ant-ort01-x\",\"expiresAt\":4102444800000}}"})")
                    .find("id"));
  };
  const std::string busy = add("busy");
  const std::string linked = add("linked");
  const fs::path homes = data_path() / "homes";
  fs::create_directories(homes / busy);
  // A live session: this test's own process, its marker written just now.
  std::ofstream(homes / busy / ".session-pid") << getpid();
  EXPECT_EQ(refusal(R"({"operation":"remove","id":")" + busy + R"("})"),
            "Close the existing session before changing its home.\n");
  EXPECT_TRUE(fs::exists(homes / busy / ".session-pid"));
  EXPECT_NE(TempDir::read(data_path() / "accounts.json").find(busy), std::string::npos);

  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, homes / linked);
  EXPECT_EQ(refusal(R"({"operation":"remove","id":")" + linked + R"("})"), "Unsafe account home.\n");
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_NE(TempDir::read(data_path() / "accounts.json").find(linked), std::string::npos);

  // Once the session has ended the account and its home go.
  fs::remove(homes / busy / ".session-pid");
  op(R"({"operation":"remove","id":")" + busy + R"("})");
  EXPECT_FALSE(fs::exists(homes / busy));
}

}  // namespace
}  // namespace lanternwick::testing
