// Launches of stored accounts through `lanternwick serve`: the stand-in `claude` and `codex` of
// tests/support/programs run as the agents in a tmux server of the test's own, record what they
// were started with and, when asked, send one request through the proxy to a provider stand-in.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "core/credentials/digest_names.h"
#include "core/programs/remote_command.h"
#include "core/remote/remote_dispatch.h"
#include "core/remote/serve_proof.h"
#include "core/records/account_records.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/stand_in_runs.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTerminalRequested[] = "Terminal launch requested. Provider response is not yet verified.";

std::string text(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

bool is_run_home_name(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".run-";
  if (name.size() != prefix.size() + 12 || name.rfind(prefix, 0) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

class Launches : public Tool {
 protected:
  void SetUp() override {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    provider_ = std::make_unique<FakeProvider>(*runtime_);
    provider_->set_fallback("POST", "/v1/messages", FakeAnswer::json(200, R"({"type":"message"})"));
    server_ = "lw-" + dir_.path().filename().string();
    use_only_stand_ins({"claude", "codex", "agent-session"});
    for (const char* name : {"LANTERNWICK_CLAUDE_BASE", "LANTERNWICK_CONSOLE_BASE", "LANTERNWICK_CHATGPT_BASE",
                             "LANTERNWICK_OPENAI_BASE"}) {
      extra_env_[name] = provider_->base_url();
    }
    extra_env_["CLAUDE_CONFIG_DIR"] = "";
    extra_env_["CODEX_HOME"] = "";
    extra_env_["CLAUDE_SECURESTORAGE_CONFIG_DIR"] = "";
    extra_env_["SHELL"] = "/bin/sh";
    extra_env_["TMUX"] = "";
    extra_env_["LANTERNWICK_TERMINAL"] = "/usr/bin/tmux -L " + server_ + " new-session -d";
    // What the service's own environment holds must never reach an agent.
    extra_env_["ANTHROPIC_API_KEY"] = "sk-ant-api03-service-own";
    extra_env_["CLAUDE_CODE_OAUTH_TOKEN"] = "sk-ant-oat01-service-own";
    fs::create_directories(home() / ".claude");
    fs::create_directories(work());
    // The person trusted the work folder in their own Claude Code.
    std::ofstream(home() / ".claude.json")
        << R"({"projects":{")" << work().string() << R"(":{"hasTrustDialogAccepted":true}}})";
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  }
  void TearDown() override { run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {}); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path data_path() const { return fs::path(data()); }

  std::string add(const std::string& label, Provider provider, const std::string& secret,
                  const std::string& pool = "default") {
    json::Value added = answer(tool(
        {"op", "-"}, R"({"operation":"add","label":")" + label + R"(","provider":")" +
                         (provider == Provider::claude ? "claude" : "codex") + R"(","kind":"oauth","pool":")" + pool +
                         R"(","secret":)" + json::write_value(json::Value::string(secret)) + "}"));
    return text(added.find("id"));
  }
  static std::string claude_secret(const std::string& token, int64_t expires_ms = 4102444800000) {
    return R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + token + R"(","refreshToken":"sk-ant-ort01-)" + token +
           R"(","expiresAt":)" + std::to_string(expires_ms) + "}}";
  }
  json::Value launch(const std::string& id, const std::string& mode, const std::string& extra = "") {
    return op(R"({"operation":"launch","id":")" + id + R"(","mode":")" + mode + R"(","working_directory":")" +
              work().string() + "\"" + extra + "}");
  }
  std::string refused_launch(const std::string& id, const std::string& mode, const std::string& extra = "") {
    return refusal(R"({"operation":"launch","id":")" + id + R"(","mode":")" + mode + R"(","working_directory":")" +
                   work().string() + "\"" + extra + "}");
  }

  // Waits for the `count`-th stand-in run and gives its pid and record.
  std::pair<int, json::Value> run_number(size_t count) {
    StandInRun run = wait_for_stand_in_run(data_path() / "stand-in-runs", count);
    return {run.pid, std::move(run.run)};
  }
  std::vector<json::Value> log_events(const std::string& name) {
    std::vector<json::Value> found;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::read_strict(line);
      if (entry.ok() && text(entry->find("event")) == name) found.push_back(*entry);
    }
    return found;
  }
  json::Value read_json(const fs::path& path) {
    auto value = json::read_strict(TempDir::read(path));
    EXPECT_TRUE(value.ok()) << path;
    return value.ok() ? *value : json::Value();
  }
  std::string proxy_token() { return text(read_json(data_path() / "proxy.json").find("token")); }
  std::vector<ReceivedRequest> upstream(const std::string& path) {
    std::vector<ReceivedRequest> found;
    for (auto& request : provider_->requests()) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FakeProvider> provider_;
  std::string server_;
};

std::vector<std::string> argv_of(const json::Value& run) {
  std::vector<std::string> out;
  for (const json::Value& arg : run.find("argv")->items()) out.push_back(arg.as_string());
  return out;
}

TEST_F(Launches, ManagedClaudeLaunchRunsTheAgentThroughTheGroupsRoute) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  std::ofstream(data_path() / "stand-in-session") << "call-proxy\n";
  auto owner = serve();
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");

  json::Value launched = launch(a, "managed");
  EXPECT_EQ(text(launched.find("message")), kTerminalRequested);
  EXPECT_TRUE(launched.find("agent_tools")->as_bool());
  const fs::path home = data_path() / "runtimes" / "claude-default";
  json::Value claude_state = read_json(home / ".claude.json");
  EXPECT_EQ(json::write_value(*claude_state.find("projects")->find(work().string())),
            R"({"hasTrustDialogAccepted":true})");
  json::Value route = read_json(home / "lanternwick-route.json");
  EXPECT_EQ(route.find("env")->members().size(), 4u);
  EXPECT_TRUE(fs::exists(home / "lanternwick-mcp.json"));
  EXPECT_EQ(fs::status(home / "launch.command").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(home / "attach.command"));
  json::Value session = read_json(home / ".session.json");
  const std::string launch_id = text(session.find("launch_id"));
  ASSERT_FALSE(launch_id.empty());
  // The operation's launch scope names the launch it made.
  EXPECT_EQ(text(launched.find("launch_id")), launch_id);

  auto [pid, run] = run_number(1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(text(run.find("cwd")), work().string());
  const std::vector<std::string> argv = argv_of(run);
  EXPECT_EQ(argv.front(), "--mcp-config=" + (home / "lanternwick-mcp.json").string());
  EXPECT_EQ(argv.back(), "--settings=" + (home / "lanternwick-route.json").string());
  const json::Value& agent_env = *run.find("env");
  EXPECT_EQ(text(agent_env.find("ANTHROPIC_API_KEY")), "");
  EXPECT_EQ(agent_env.find("CLAUDE_CODE_OAUTH_TOKEN"), nullptr);
  EXPECT_EQ(text(agent_env.find("LANTERNWICK_SESSION")), "managed:claude:default");
  EXPECT_EQ(text(agent_env.find("LANTERNWICK_LAUNCH_ID")), launch_id);
  EXPECT_EQ(text(agent_env.find("CLAUDE_CONFIG_DIR")), home.string());
  EXPECT_EQ(TempDir::read(home / ".session-pid"), std::to_string(pid));
  EXPECT_FALSE(fs::exists(home / ".launch-pending"));

  json::Value record = read_json(data_path() / "launches" / (launch_id + ".json"));
  EXPECT_EQ(text(record.find("home_path")), "runtimes/claude-default");
  EXPECT_EQ(json::write_value(*record.find("continued_from")), "[]");
  bool recorded = false;
  const json::Value store = read_json(data_path() / "accounts.json");
  for (const json::Value& event : store.find("snapshot")->find("events")->items()) {
    recorded = recorded || (text(event.find("action")) == "launch" && text(event.find("detail")) == "managed" &&
                            text(event.find("account_id")) == a);
  }
  EXPECT_TRUE(recorded);

  // The agent's one request went out with the account's own credential.
  ASSERT_NE(run.find("proxy_status"), nullptr) << json::write_value(run);
  EXPECT_EQ(json::write_value(*run.find("proxy_status")), "200");
  auto sent = upstream("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.first("authorization").value_or(""), "Bearer sk-ant-oat01-alpha");
  const std::string everything_logged = log();
  EXPECT_EQ(everything_logged.find(proxy_token()), std::string::npos);
  EXPECT_EQ(everything_logged.find("sk-ant-oat01-alpha"), std::string::npos);

  // The launch's MCP server is this tool's.
  json::Value mcp = read_json(home / "lanternwick-mcp.json");
  const json::Value& server = *mcp.find("mcpServers")->find("lanternwick");
  std::vector<std::string> mcp_argv = {text(server.find("command"))};
  for (const json::Value& arg : server.find("args")->items()) mcp_argv.push_back(arg.as_string());
  ChildResult answered = run_child(mcp_argv, env(),
                                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})"
                                   "\n");
  std::istringstream lines(answered.out);
  std::vector<json::Value> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(json::read_strict(line).value());
  ASSERT_EQ(replies.size(), 4u) << answered.out;
  EXPECT_NE(replies[0].find("result"), nullptr);
  EXPECT_EQ(json::write_value(*replies[1].find("result")), "{}");
  EXPECT_EQ(json::write_value(*replies[2].find("result")->find("tools")->items()[0].find("name")), R"("lanternwick_accounts")");
  EXPECT_NE(replies[3].find("error"), nullptr);

  // A second managed launch while the first runs takes a run home of its own.
  EXPECT_EQ(text(launch(a, "managed").find("message")), kTerminalRequested);
  std::vector<std::string> homes;
  for (const auto& entry : fs::directory_iterator(data_path() / "runtimes")) {
    homes.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(homes.size(), 2u);
  std::sort(homes.begin(), homes.end());
  EXPECT_EQ(homes[0], "claude-default");
  EXPECT_TRUE(is_run_home_name(homes[1], "claude-default")) << homes[1];
  auto own = log_events("launch_home");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(text(own[0].find("home")), "own");
}

TEST_F(Launches, IsolatedLaunchesGetTheAccountsOwnAccess) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  const std::string c = add("C", Provider::codex,
                            R"({"tokens":{"access_token":"codex-access","refresh_token":"codex-refresh",)"
                            R"("id_token":"x.eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20ifQ.y","account_id":"acct-c"}})");
  ASSERT_FALSE(c.empty());
  auto owner = serve();
  const std::string token = proxy_token();

  EXPECT_EQ(text(launch(a, "isolated").find("message")), kTerminalRequested);
  const fs::path claude_home = data_path() / "homes" / a;
  json::Value route = read_json(claude_home / "lanternwick-route.json");
  EXPECT_EQ(text(route.find("env")->find("ANTHROPIC_BASE_URL")),
            "http://127.0.0.1:" + json::write_value(*read_json(data_path() / "proxy.json").find("port")) +
                "/claude/default/account/" + a);
  EXPECT_EQ(text(route.find("env")->find("ANTHROPIC_AUTH_TOKEN")), account_digest_name(token, a));
  EXPECT_EQ(TempDir::read(claude_home / "launch.command").find(token), std::string::npos);
  EXPECT_EQ(TempDir::read(claude_home / "lanternwick-route.json").find(token), std::string::npos);
  EXPECT_TRUE(fs::exists(claude_home / "settings.json"));
  auto [pid, run] = run_number(1);
  EXPECT_EQ(text(run.find("env")->find("LANTERNWICK_SESSION")), "isolated:claude:" + a);

  // The same account again from the window, while its session runs.
  EXPECT_EQ(refused_launch(a, "isolated"), "Close the existing session before changing its home.\n");

  EXPECT_EQ(text(launch(c, "isolated").find("message")), kTerminalRequested);
  const fs::path codex_home = data_path() / "homes" / c;
  EXPECT_EQ(fs::status(codex_home / "auth.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  json::Value auth = read_json(codex_home / "auth.json");
  EXPECT_EQ(text(auth.find("tokens")->find("refresh_token")), "");
  EXPECT_EQ(TempDir::read(codex_home / "config.toml").rfind("cli_auth_credentials_store = \"file\"\n", 0), 0u);
  auto [codex_pid, codex_run] = run_number(2);
  EXPECT_EQ(text(codex_run.find("agent")), "codex");
  const std::vector<std::string> codex_argv = argv_of(codex_run);
  for (const std::string& arg : codex_argv) {
    EXPECT_NE(arg.rfind("--mcp-config=", 0), 0u);
    EXPECT_NE(arg.rfind("--settings=", 0), 0u);
  }
}

// Two hours left is not yet due for the monitor's renewals, but a launch renews what would end
// within four hours; a sign-in that ended and cannot be renewed is refused.
TEST_F(Launches, IsolatedLaunchRenewsASignInAboutToEndAndRefusesAnEndedOne) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string soon = add("Soon", Provider::claude, claude_secret("soon", now_ms + 7'200'000));
  const std::string ended =
      add("Ended", Provider::claude,
          R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-ended","expiresAt":)" + std::to_string(now_ms - 1'000) + "}}");
  provider_->set_fallback("POST", "/v1/oauth/token",
                          FakeAnswer::json(200, R"({"access_token":"sk-ant-oat01-renewed","refresh_token":)"
                                                R"("sk-ant-ort01-renewed","expires_in":28800})"));
  provider_->set_fallback("GET", "/api/oauth/profile",
                          FakeAnswer::json(200, R"({"account":{"uuid":"acct-soon","email":"soon@example.com"}})"));
  auto owner = serve();
  auto renewals_of_soon = [&] {
    size_t n = 0;
    for (const auto& request : upstream("/v1/oauth/token")) n += request.body.find("sk-ant-ort01-soon") != std::string::npos;
    return n;
  };
  // The usage check learns whose sign-in it is, which a renewal needs.
  tool({"op", R"({"operation":"usage","id":")" + soon + R"("})"});
  EXPECT_EQ(renewals_of_soon(), 0u);

  EXPECT_EQ(text(launch(soon, "isolated").find("message")), kTerminalRequested);
  EXPECT_EQ(renewals_of_soon(), 1u) << log();
  EXPECT_EQ(refused_launch(ended, "isolated"), "Credential expired; reauthenticate this account\n");
}

TEST_F(Launches, InPlaceLaunchHandsTheScriptToTheCaller) {
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  auto owner = serve();
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");
  json::Value launched = launch(a, "managed", R"(,"in_place":true,"args":["--model","opus"])");
  const fs::path home = data_path() / "runtimes" / "claude-default";
  EXPECT_EQ(text(launched.find("script")), (home / "launch.command").string());
  EXPECT_TRUE(launched.find("agent_tools")->as_bool());
  EXPECT_EQ(TempDir::read(home / ".launch-pending"), R"({"by":"caller","pid":null})");
  EXPECT_EQ(run_child({"/usr/bin/tmux", "-L", server_, "list-sessions"}, {}).exit_code, 1) << "a window opened";
  EXPECT_TRUE(read_json(home / ".session.json").find("in_place")->as_bool());
  EXPECT_EQ(refused_launch(a, "managed", R"(,"args":["--model","opus"])"),
            "Agent arguments are at most 16 plain values of up to 1024 characters each.\n");

  // Never claimed: once the marker is older than the claim window, the next reservation clears it.
  const auto old = fs::last_write_time(home / ".launch-pending") - 301s;
  fs::last_write_time(home / ".launch-pending", old);
  launch(a, "managed", R"(,"in_place":true)");
  bool cleared = false;
  for (const json::Value& event : log_events("launch_reservation")) {
    cleared = cleared || (text(event.find("outcome")) == "cleared" && text(event.find("reason")) == "unclaimed");
  }
  EXPECT_TRUE(cleared) << log();
}

TEST_F(Launches, RefusalsLeaveNothingBehind) {
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  EXPECT_EQ(refused_launch(a, "managed"), "Start the desktop app or 'lanternwick serve' before login or launch.\n");
  auto owner = serve();
  struct Case {
    const char* what;
    std::string operation;
    std::string expected;
  };
  auto op_of = [&](const std::string& id, const std::string& mode, const std::string& folder,
                   const std::string& extra = "") {
    return R"({"operation":"launch","id":")" + id + R"(","mode":")" + mode + R"(","working_directory":")" + folder +
           "\"" + extra + "}";
  };
  const Case cases[] = {
      {"relative folder", op_of(a, "managed", "work"), "Choose an existing project directory."},
      {"the data folder", op_of(a, "managed", data()), "Choose an existing project directory."},
      {"capitalised mode", op_of(a, "Managed", work().string()), "Choose isolated or managed launch."},
      {"holder in managed mode", op_of(a, "managed", work().string(), R"(,"as_holder":"bot")"),
       "An agent launches the account given to it isolated: use --mode isolated."},
      {"holder of an account given to none", op_of(a, "isolated", work().string(), R"(,"as_holder":"bot")"),
       "This account is not given to an agent. Launch it without --as-holder."},
      {"unknown account", op_of("nobody", "managed", work().string()), "Account not found."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.operation), c.expected + "\n") << c.what;
  EXPECT_FALSE(fs::exists(data_path() / "runtimes"));
  EXPECT_FALSE(fs::exists(data_path() / "homes"));
  EXPECT_EQ(TempDir::read(data_path() / "accounts.json").find(R"("action":"launch")"), std::string::npos);
}

// A seat another machine delegated runs only through this computer's proxy: launched headless
// and isolated (as the board's runs are), it runs managed instead of being refused.
TEST_F(Launches, HeadlessIsolatedDelegatedSeatRunsManaged) {
  fs::create_directories(work() / "seats");
  const std::string seats = fs::canonical(work() / "seats").string();
  op(R"({"operation":"save_project","name":"Seats","folders":[")" + seats + R"("],"account_ids":[]})");
  // The seat arrives through the restricted entry, here with no owner running, with its sender's proof.
  const std::string signing_seed(32, 's');
  const std::string key = base64_encode(*ed25519_public_key(signing_seed));
  const std::string document = claude_secret("seat");
  const RemoteTool there{"/opt/lw", std::nullopt};
  const std::string inner = remote_command_line(
      there, {"--json", "accounts", "add", "--provider", "claude", "--kind", "oauth", "--label", "Lent", "--pool",
              "seats", "--secret-stdin", "--delegated", "--sender-key", key, "--lease-hours", "24"});
  auto proof = make_serve_proof(signing_seed, key, "seats", static_cast<int64_t>(std::time(nullptr)), inner, document);
  ASSERT_TRUE(proof.ok());
  extra_env_["SSH_ORIGINAL_COMMAND"] = build_ssh_serve_line(inner, there, key, "seats", *proof);
  const std::string seat = text(answer(tool({"ssh-serve", "--sender-key", key, "--pool", "seats"}, document)).find("id"));
  extra_env_.erase("SSH_ORIGINAL_COMMAND");
  ASSERT_FALSE(seat.empty());
  op(R"({"operation":"select","provider":"claude","pool":"seats","id":")" + seat + R"("})");
  auto owner = serve();
  auto seat_launch = [&](const std::string& extra) {
    return R"({"operation":"launch","id":")" + seat + R"(","mode":"isolated","working_directory":")" + seats +
           R"(","in_place":true)" + extra + "}";
  };
  EXPECT_EQ(refusal(seat_launch("")),
            "A seat another machine delegated runs only through Lanternwick, in its group's folders. Launch it in "
            "managed mode.\n");
  EXPECT_TRUE(log_events("launch_delegated_managed").empty());
  json::Value launched = op(seat_launch(R"(,"headless":true)"));
  EXPECT_EQ(text(launched.find("script")), (data_path() / "runtimes" / "claude-seats" / "launch.command").string());
  EXPECT_EQ(log_events("launch_delegated_managed").size(), 1u);
}

// A terminal that cannot start fails the launch after it was recorded: the record says it never
// started, and the home is free again.
// The launch's window runs its session under a host: closing the window leaves both running, and
// the session ends only when asked.
TEST_F(Launches, ALaunchedSessionOutlivesItsWindowUntilItIsEnded) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  auto owner = serve();
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");
  const std::string launch_id = text(launch(a, "managed").find("launch_id"));
  ASSERT_FALSE(launch_id.empty());
  const fs::path host_record = data_path() / "sessions" / (launch_id + ".json");
  auto viewers_now = [&]() -> std::optional<uint64_t> {
    auto value = json::read_strict(TempDir::read(host_record));
    uint64_t viewers = 0;
    const json::Value* field = value.ok() && value->is_object() ? value->find("viewers") : nullptr;
    if (field == nullptr || !field->get_u64(viewers)) return std::nullopt;
    return viewers;
  };
  auto wait_viewers = [&](uint64_t wanted) {
    while (viewers_now() != wanted && !owner->wait(0ms)) std::this_thread::sleep_for(20ms);
    return viewers_now() == wanted;
  };
  ASSERT_TRUE(wait_viewers(1)) << TempDir::read(host_record);
  uint64_t host_pid = 0;
  ASSERT_TRUE(read_json(host_record).find("pid")->get_u64(host_pid));
  const int host = static_cast<int>(host_pid);
  auto [agent, run] = run_number(1);
  ASSERT_GT(agent, 0);
  const uint64_t host_started = process_started(host);
  const uint64_t agent_started = process_started(agent);
  auto lineage = [&] { return *op(R"({"operation":"launches","launch_id":")" + launch_id + R"("})").find("launch"); };
  json::Value shown = lineage();
  EXPECT_EQ(json::write_value(*shown.find("attachable")), "true");
  EXPECT_EQ(json::write_value(*shown.find("viewers")), "1");

  run_child({"/usr/bin/tmux", "-L", server_, "kill-server"}, {});
  ASSERT_TRUE(wait_viewers(0));
  EXPECT_EQ(::kill(host, 0), 0);
  EXPECT_EQ(::kill(agent, 0), 0);
  EXPECT_EQ(json::write_value(*lineage().find("viewers")), "0");

  ChildResult ended = tool({"--json", "sessions", "end", launch_id});
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  json::Value answer = json::read_strict(ended.out).value();
  EXPECT_EQ(text(answer.find("launch_id")), launch_id);
  EXPECT_NE(answer.find("exit_code"), nullptr);
  EXPECT_NE(answer.find("reason"), nullptr);
  wait_until_ended(host, host_started);
  wait_until_ended(agent, agent_started);
  EXPECT_FALSE(fs::exists(host_record));
  EXPECT_EQ(text(lineage().find("state")), "ended");
}

// An agent that gives up at once: its host records the launch's end with the agent's status, so the
// session rows, the attention list and health agree that the session ended and waits on nobody,
// and the session list points at the output that holds the agent's reason.
TEST_F(Launches, AnAgentThatEndsAtOnceIsRecordedAsEndedBesideItsOutput) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  std::ofstream(data_path() / "stand-in-session") << "exit 3 Invalid API key, please run /login\n";
  auto owner = serve();
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");
  const std::string launch_id = text(launch(a, "managed").find("launch_id"));
  ASSERT_FALSE(launch_id.empty());
  const fs::path record = data_path() / "launches" / (launch_id + ".json");
  const auto ended = [&] {
    auto value = json::read_strict(TempDir::read(record));
    const json::Value* end = value.ok() && value->is_object() ? value->find("ended") : nullptr;
    return end != nullptr && end->is_object() ? *end : json::Value();
  };
  while (ended().is_null() && !owner->wait(0ms)) std::this_thread::sleep_for(20ms);
  const json::Value end = ended();
  ASSERT_TRUE(end.is_object()) << TempDir::read(record);
  EXPECT_EQ(text(end.find("kind")), "exited");
  EXPECT_EQ(json::write_value(*end.find("exit_code")), "3");

  const std::string row_id = "launch:" + launch_id;
  const json::Value rows = op(R"(["session_rows"])");
  const json::Value* row = nullptr;
  for (const json::Value& r : rows.find("rows")->items()) {
    if (text(r.find("id")) == row_id) row = &r;
  }
  ASSERT_NE(row, nullptr) << json::write_value(rows);
  EXPECT_EQ(text(row->find("group")), "ended");
  EXPECT_EQ(text(row->find("why")), "exited");
  const json::Value attention = op(R"(["attention"])");
  for (const json::Value& item : attention.find("items")->items()) {
    EXPECT_NE(text(item.find("launch_id")), launch_id) << json::write_value(item);
  }
  const json::Value health = op(R"(["health"])");
  for (const json::Value& check : health.find("checks")->items()) {
    if (text(check.find("id")) == "sessions_gone") {
      EXPECT_EQ(json::write_value(*check.find("count")), "0");
    }
  }
  std::string output;
  const json::Value listed = op(R"({"operation":"sessions","all":true})");
  for (const json::Value& session : listed.find("sessions")->items()) {
    if (text(session.find("launch_id")) == launch_id) output = text(session.find("output"));
  }
  ASSERT_FALSE(output.empty());
  EXPECT_NE(TempDir::read(output).find("Invalid API key, please run /login"), std::string::npos);
}

TEST_F(Launches, ALaunchWhoseTerminalDoesNotOpenIsRefusedAndRecordedAsNotStarted) {
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  const struct {
    std::string terminal;
    std::string refusal;
  } cases[] = {
      {(dir_.path() / "no-such-terminal").string(), "Terminal could not open.\n"},
      // A terminal that fails at once, as tmux new-window does without a server.
      {"/usr/bin/tmux -L " + server_ + "-none new-window {script}",
       "Terminal could not open: /usr/bin/tmux exited at once with status 1. Check LANTERNWICK_TERMINAL.\n"},
  };
  const fs::path home = data_path() / "runtimes" / "claude-default";
  for (const auto& c : cases) {
    extra_env_["LANTERNWICK_TERMINAL"] = c.terminal;
    auto owner = serve();
    op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");
    const ChildResult launched = tool({"agents", "launch", "claude-code", "--dir", work().string()});
    EXPECT_EQ(launched.exit_code, 1) << c.terminal;
    EXPECT_EQ(launched.err, c.refusal);
    const std::string launch_id = text(read_json(home / ".session.json").find("launch_id"));
    ASSERT_FALSE(launch_id.empty());
    EXPECT_EQ(text(read_json(data_path() / "launches" / (launch_id + ".json")).find("ended")), "not_started");
    EXPECT_FALSE(fs::exists(home / ".launch-pending"));
  }
}

// A board run another machine sent: the launch takes the account the folder's group would use,
// runs its session here in the foreground and ends with the agent's own status; the launch is
// recorded as the board's. A launch names one account, or a provider, never both nor neither.
TEST_F(Launches, ABoardRunRunsTheGroupsAccountInTheForeground) {
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  auto owner = serve();
  op(R"({"operation":"select","provider":"claude","pool":"default","id":")" + a + R"("})");
  std::ofstream(data_path() / "stand-in-session") << "exit 3\n";
  const ChildResult ran = tool({"launch", "--provider", "claude", "--mode", "managed", "--working-directory",
                                work().string(), "--headless", "--by", "orvane-dispatch", "--", "-p", "hello"});
  EXPECT_EQ(ran.exit_code, 3) << ran.out << ran.err;
  const auto [pid, run] = run_number(1);
  EXPECT_NE(pid, -1);
  const std::vector<std::string> argv = argv_of(run);
  const auto p = std::find(argv.begin(), argv.end(), "-p");
  ASSERT_TRUE(p != argv.end() && p + 1 != argv.end());
  EXPECT_EQ(*(p + 1), "hello");
  const json::Value session = read_json(data_path() / "runtimes" / "claude-default" / ".session.json");
  const json::Value* by = session.find("launched_by");
  ASSERT_NE(by, nullptr) << json::write_value(session);
  EXPECT_EQ(text(by->find("surface")), "orvane");
  EXPECT_EQ(text(by->find("by")), "orvane-dispatch");
  EXPECT_EQ(text(session.find("account_id")), a);

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"launch", "--mode", "managed", "--working-directory", work().string()},
        std::vector<std::string>{"launch", "--provider", "claude", "--working-directory", work().string()},
        std::vector<std::string>{"launch", a, "--provider", "claude", "--mode", "managed", "--working-directory",
                                 work().string()}}) {
    const ChildResult refused = tool(words);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE((refused.out + refused.err).find("Invalid arguments. Run lanternwick --help."), std::string::npos);
  }
}

// The launch line a Codex board run's script carries on the other machine names no mode: the tool
// runs it isolated there instead of refusing its words.
TEST_F(Launches, ACodexBoardRunFromTheRunScriptRunsIsolated) {
  const std::string c = add("C", Provider::codex,
                            R"({"tokens":{"access_token":"codex-access","refresh_token":"codex-refresh",)"
                            R"("id_token":"x.eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20ifQ.y","account_id":"acct-c"}})");
  auto owner = serve();
  op(R"({"operation":"select","provider":"codex","pool":"default","id":")" + c + R"("})");
  std::ofstream(data_path() / "stand-in-session") << "exit 3\n";
  const std::string script = dispatch_run_script(RemoteTool{kToolPath, data()}, true, false, "wf", "h", "r", "l",
                                                 std::nullopt, 600);
  std::string line;
  for (const std::string& each : split_text(script, '\n')) {
    if (each.find(" --by orvane-dispatch ") != std::string::npos) line = each;
  }
  ASSERT_FALSE(line.empty()) << script;
  const fs::path folder = data_path() / "request";
  fs::create_directories(folder);
  const ChildResult ran = run_child({"/bin/sh", "-c", line, "sh", work().string(), folder.string()}, env());
  const std::string log = TempDir::read(folder / "log");
  EXPECT_EQ(log.find("Invalid arguments"), std::string::npos) << log;
  ASSERT_EQ(ran.exit_code, 3) << log;
  const auto [pid, run] = run_number(1);
  EXPECT_NE(pid, -1);
  EXPECT_EQ(text(run.find("env")->find("LANTERNWICK_SESSION")), "isolated:codex:" + c) << json::write_value(run);
}

// The lines `agents connect` hands out for the default group, which holds no folder whose
// capability shell lines could carry, pasted into bash in the work folder with the tool on PATH:
// before the group has a Claude account selected the refusal names the steps that give it one,
// then the launch; its select step, pasted, selects one, and the launch line then starts Claude
// Code on the group's sign-in. The key command's refusal names the launch of each agent that has
// an account there. Codex on the group's ChatGPT sign-in is refused the shell lines the same way
// (its agents' key serves no sign-in) and started by the launch line. The
// credential each request carries upstream is the group's own. A group's Codex launch line,
// with a folder put in place of its placeholder, starts Codex on that group's sign-in (the
// catalog's launch would serve only from the group's Claude API key).
TEST_F(Launches, TheLaunchLinesAgentsConnectHandsOutStartTheGroupsAccountWhenPasted) {
  if (!kProgramHasTestHooks) GTEST_SKIP() << kHostsSessions;
  provider_->set_fallback("POST", "/backend-api/codex/responses", FakeAnswer::json(200, R"({"id":"resp"})"));
  std::ofstream(data_path() / "stand-in-session") << "call-proxy\n";
  auto owner = serve();
  const auto pasted = [&](const std::string& line) {
    std::map<std::string, std::string> vars = env();
    vars["PATH"] = fs::path(kToolPath).parent_path().string() + ":" + vars["PATH"] + ":/usr/bin:/bin";
    return run_child({"/bin/bash", "-c", "cd " + shell_quote(work().string()) + " && " + line}, vars);
  };
  const std::string tool_words = std::string(kToolPath) + " --data-dir " + data();
  const std::string claude_launch = tool_words + " agents launch claude-code --pool default --dir \"$PWD\"";

  const ChildResult unselected = tool({"agents", "connect", "claude-code", "--pool", "default"});
  EXPECT_EQ(unselected.exit_code, 1);
  EXPECT_EQ(unselected.out, "");
  EXPECT_EQ(unselected.err,
            "No folder routes Claude Code to the default group, which holds no folders of its own, and the group has "
            "no Claude account selected: select one of its accounts with " + tool_words +
                " accounts select ID --pool default (" + tool_words + " accounts list shows them), or sign one in "
                "with " + tool_words + " login begin --provider claude --pool default; then start Claude Code on it "
                "in your folder with " + claude_launch + ".\n");
  // The key command of the group's route says the same for either agent.
  const std::string codex_launch = tool_words + " agents launch codex --pool default --dir \"$PWD\"";
  const std::string launches = claude_launch + " for Claude Code, or " + codex_launch + " for Codex.\n";
  const ChildResult no_key = tool({"agents", "key", "--pool", "default", "--to-pipe"});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_EQ(no_key.err, "No folder routes Claude Code or Codex to the default group, which holds no folders of its own, "
                        "and the group has no account selected: select one of its accounts with " + tool_words +
                            " accounts select ID --pool default (" + tool_words + " accounts list shows them), or sign "
                            "one in with " + tool_words + " login begin --provider claude --pool default (or "
                            "--provider codex); then start the agent on it in your folder with " + launches);
  // An account the sign-in would add, selected by the refusal's select step.
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  std::string select = command_in(unselected.err, tool_words, "accounts select", "--pool default");
  ASSERT_NE(select.find(" ID "), std::string::npos) << unselected.err;
  select.replace(select.find(" ID "), 4, " " + a + " ");
  ASSERT_EQ(pasted(select).exit_code, 0) << select;

  const ChildResult refused = tool({"agents", "connect", "claude-code", "--pool", "default"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "No folder routes Claude Code to the default group, which holds no folders of its own: start "
                         "Claude Code on the group's account in your folder with " + claude_launch + ".\n");
  // The key command names the launch of Claude Code alone: Codex has no account there yet.
  EXPECT_EQ(tool({"agents", "key", "--pool", "default", "--to-pipe"}).err, refused.err);
  const ChildResult claude_started = pasted(command_in(refused.err, tool_words, "agents launch", "\"$PWD\""));
  ASSERT_EQ(claude_started.exit_code, 0) << refused.err << "\n" << claude_started.err;
  auto [claude_pid, claude_run] = run_number(1);
  EXPECT_EQ(text(claude_run.find("agent")), "claude");
  EXPECT_EQ(text(claude_run.find("cwd")), work().string());
  EXPECT_EQ(text(claude_run.find("env")->find("LANTERNWICK_SESSION")), "managed:claude:default");
  EXPECT_EQ(json::write_value(*claude_run.find("proxy_status")), "200") << json::write_value(claude_run);
  const std::vector<ReceivedRequest> messages = upstream("/v1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].headers.first("authorization").value_or(""), "Bearer sk-ant-oat01-alpha");

  const std::string c = add("C", Provider::codex,
                            R"({"tokens":{"access_token":"codex-access","refresh_token":"codex-refresh",)"
                            R"("id_token":"x.eyJlbWFpbCI6ImNAZXhhbXBsZS5jb20ifQ.y","account_id":"acct-c"}})");
  op(R"({"operation":"select","provider":"codex","pool":"default","id":")" + c + R"("})");
  EXPECT_EQ(tool({"agents", "key", "--pool", "default", "--to-pipe"}).err,
            "No folder routes Claude Code or Codex to the default group, which holds no folders of its own: start the "
            "agent on the group's account in your folder with " + launches);
  const ChildResult codex_refused = tool({"agents", "connect", "codex", "--pool", "default"});
  EXPECT_EQ(codex_refused.exit_code, 1);
  EXPECT_EQ(codex_refused.out, "");
  EXPECT_EQ(codex_refused.err, "No folder routes Codex to the default group, which holds no folders of its own: start "
                               "Codex on the group's account in your folder with " + tool_words +
                                   " agents launch codex --pool default --dir \"$PWD\".\n");
  const ChildResult codex_default = pasted(command_in(codex_refused.err, tool_words, "agents launch", "\"$PWD\""));
  ASSERT_EQ(codex_default.exit_code, 0) << codex_refused.err << "\n" << codex_default.err;
  auto [default_pid, default_run] = run_number(2);
  EXPECT_EQ(text(default_run.find("agent")), "codex");
  EXPECT_EQ(text(default_run.find("env")->find("LANTERNWICK_SESSION")), "managed:codex:default");
  EXPECT_EQ(json::write_value(*default_run.find("proxy_status")), "200") << json::write_value(default_run);
  std::vector<ReceivedRequest> responses = upstream("/backend-api/codex/responses");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].headers.first("authorization").value_or(""), "Bearer codex-access");

  op(R"({"operation":"save_project","name":"Team","folders":[")" + work().string() + R"("],"account_ids":[")" + c +
     R"("]})");
  op(R"({"operation":"select","provider":"codex","pool":"team","id":")" + c + R"("})");
  const ChildResult lines = tool({"agents", "connect", "codex", "--pool", "team"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  const std::string launch_prefix = "\n# launch: ";
  const size_t launch_at = lines.out.find(launch_prefix);
  ASSERT_NE(launch_at, std::string::npos) << lines.out;
  std::string codex_line = lines.out.substr(launch_at + launch_prefix.size());
  codex_line = codex_line.substr(0, codex_line.find('\n'));
  const std::string placeholder = "<project folder>";
  ASSERT_TRUE(codex_line.ends_with(" --dir " + placeholder)) << codex_line;
  codex_line.replace(codex_line.size() - placeholder.size(), placeholder.size(), shell_quote(work().string()));
  const ChildResult codex_started = pasted(codex_line);
  ASSERT_EQ(codex_started.exit_code, 0) << codex_line << "\n" << codex_started.err;
  auto [codex_pid, codex_run] = run_number(3);
  EXPECT_EQ(text(codex_run.find("agent")), "codex");
  EXPECT_EQ(text(codex_run.find("cwd")), work().string());
  EXPECT_EQ(text(codex_run.find("env")->find("LANTERNWICK_SESSION")), "managed:codex:team");
  EXPECT_EQ(json::write_value(*codex_run.find("proxy_status")), "200") << json::write_value(codex_run);
  responses = upstream("/backend-api/codex/responses");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].headers.first("authorization").value_or(""), "Bearer codex-access");
  EXPECT_EQ(responses[1].headers.first("chatgpt-account-id").value_or(""), "acct-c");
}

// Right after a group is saved and signed in, before the monitor's first pass selects its
// account, Claude Code launches on that sign-in. Codex, which the group has no account for, is
// refused with the step that signs one in; and a switched-off group's refusal is followed by the
// switch that turns it on, which, pasted, does.
TEST_F(Launches, AGroupLaunchesOnItsSignInBeforeTheFirstPassAndNamesWhatItLacks) {
  auto owner = serve();
  op(R"({"operation":"save_project","name":"Team","folders":[")" + work().string() + R"("],"account_ids":[]})");
  add("A", Provider::claude, claude_secret("alpha"), "team");
  const std::string words = std::string(kToolPath) + " --data-dir " + data();
  const std::vector<std::string> claude_launch = {"agents", "launch", "claude-code", "--pool", "team", "--dir",
                                                  work().string()};

  const std::vector<std::string> codex_launch = {"agents", "launch", "codex", "--pool", "team", "--dir",
                                                 work().string()};
  const std::string no_codex = "\nThe group team has no Codex account: sign one in with " + words +
                               " login begin --provider codex --pool team, then launch again.\n";

  const ChildResult codex = tool(codex_launch);
  EXPECT_EQ(codex.exit_code, 1);
  EXPECT_EQ(codex.err, "Select an API-key account in this pool first." + no_codex);
  const ChildResult started = tool(claude_launch);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("Selected A for claude in team, the group's first account that can serve it.\n"))
      << started.out;
  auto [pid, run] = run_number(1);
  EXPECT_EQ(text(run.find("agent")), "claude");
  EXPECT_EQ(text(run.find("env")->find("LANTERNWICK_SESSION")), "managed:claude:team");
  // With the group's Claude sign-in selected, the catalog's launch refuses Codex for that sign-in.
  EXPECT_TRUE(tool(codex_launch).err.ends_with(no_codex));

  ASSERT_EQ(tool({"project", "switch", "team", "off"}).exit_code, 0);
  const ChildResult off = tool(claude_launch);
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_EQ(off.err, "This group is switched off in Lanternwick, so it serves no request. Turn it on in Lanternwick, "
                     "or work in a folder of another group.\n" + words + " project switch team on\n");
  const std::string switch_on = command_in(off.err, words, "project switch", "on");
  const ChildResult on = run_child({"/bin/bash", "-c", switch_on}, env());
  ASSERT_EQ(on.exit_code, 0) << switch_on << "\n" << on.err;
  EXPECT_EQ(tool(claude_launch).exit_code, 0);
}

TEST_F(Launches, LaunchAccountNamesTheAccountALaunchWouldUse) {
  const std::string a = add("A", Provider::claude, claude_secret("alpha"));
  EXPECT_EQ(text(op(R"({"operation":"launch_account","provider":"claude","working_directory":")" + work().string() +
                    R"("})")
                     .find("id")),
            a);
  EXPECT_EQ(refusal(R"({"operation":"launch_account","provider":"codex","working_directory":")" + work().string() +
                    R"("})"),
            "Select an account for this provider first (lanternwick accounts select).\n");
}

}  // namespace
}  // namespace lanternwick::testing
