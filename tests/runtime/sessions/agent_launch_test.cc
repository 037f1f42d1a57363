#include "runtime/sessions/agent_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/organizations/launch_group_check.h"
#include "platform/child_processes.h"
#include "runtime/sessions/launch_entries.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::group;

TEST(AgentArguments, AreFewPlainAndShort) {
  const std::string ok_message;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool accepted;
  };
  const Case cases[] = {
      {"sixteen", std::vector<std::string>(16, "a"), true},
      {"seventeen", std::vector<std::string>(17, "a"), false},
      {"1024 bytes", {std::string(1024, 'x')}, true},
      {"1025 bytes", {std::string(1025, 'x')}, false},
      {"600 two-byte characters", {[] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\u00e9";
         return s;
       }()},
       false},
      {"a tab", {"a\tb"}, false},
      {"a line feed", {"a\nb"}, false},
      {"DEL", {"a\x7f"}, false},
      {"U+0085", {"a\u0085"}, false},
      {"U+00A0", {"a\u00a0b"}, true},
  };
  for (const Case& c : cases) {
    const Status checked = check_agent_arguments(c.args);
    EXPECT_EQ(checked.ok(), c.accepted) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.message(), launch_message::kAgentArguments) << c.what;
    }
  }
}

TEST(DetailedGroupRefusal, NamesTheAccountAndTheFolderWithinTheLimit) {
  const std::string rule = launch_group_message::kFolderForeign;
  EXPECT_EQ(detailed_group_refusal(rule, "Work", "/home/p/site/app", "/home/p"),
            rule + " Account: Work. Folder: ~/site/app.");
  EXPECT_EQ(detailed_group_refusal(rule, "  ", "/home/p", "/home/p"), rule + " Folder: ~.");
  EXPECT_EQ(detailed_group_refusal(rule, std::nullopt, "/srv/x", "/home/p"), rule + " Folder: /srv/x.");
  EXPECT_EQ(detailed_group_refusal(rule, "a\tb", "/srv/x", std::nullopt), rule + " Account: a b. Folder: /srv/x.");

  const std::string deep = "/srv/" + std::string(300, 'd') + "/end";
  const std::string cut = detailed_group_refusal(rule, "Work", deep, std::nullopt);
  EXPECT_LE(cut.size(), 290u);
  EXPECT_EQ(cut.rfind(rule + " Account: Work. Folder: \u2026", 0), 0u) << cut;
  EXPECT_EQ(cut.substr(cut.size() - 5), "/end.");

  // A label so long that no room is left for the folder: the message alone, cut.
  const std::string long_label(400, 'l');
  const std::string only = detailed_group_refusal(rule, long_label, "/srv/x", std::nullopt);
  EXPECT_LE(only.size(), 290u);
  EXPECT_EQ(only.find("Folder:"), std::string::npos);
}

// A stand-in agent program that notes its arguments, working folder and environment in the file
// RECORD names, then stays until it is ended.
constexpr char kAgent[] = R"sh(#!/bin/sh
{
  printf 'cwd=%s\n' "$(pwd)"
  printf 'stdin=%s\n' "$(readlink /proc/self/fd/0)"
  for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
  env | grep -E '^(ORVANE_DISPATCH|LANTERNWICK_)' | sort
} > "$RECORD.new" && mv "$RECORD.new" "$RECORD"
exec sleep 300
)sh";

class MainLaunch : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Markers are judged by their files' times, so the store's clock tells the real time.
    clock_.set_unix_secs(std::time(nullptr));
    data_ = dir_.path() / "data";
    folder_ = data_;
    fs::create_directories(data_);
    open();
    base_ = fs::canonical(base_dir_.path());
    fs::create_directories(base_ / "home/.claude");
    fs::create_directories(base_ / "bin");
    for (const char* name : {"claude", "codex"}) {
      const fs::path program = base_dir_.write(std::string("bin/") + name, kAgent);
      fs::permissions(program, fs::perms::owner_all);
    }
    fs::create_directories(work("site/app"));
    fs::create_directories(work("web"));
    fs::create_directories(work("loose"));
  }
  fs::path work(const std::string& name) const { return base_ / "work" / name; }

  LaunchOptions options(const std::string& id, const std::string& mode, const fs::path& folder) {
    LaunchOptions o;
    o.data_dir = data_;
    o.store = store_.get();
    o.proxy = {"127.0.0.1:4100", "proxy-token"};
    o.account_id = id;
    o.mode = mode;
    o.working_folder = folder.string();
    o.env = testing::env_with({{"HOME", (base_ / "home").string()},
                               {"PATH", (base_ / "bin").string()},
                               {"LANTERNWICK_TERMINAL", "/bin/true"}});
    return o;
  }
  std::string add_account(const std::string& label, const std::string& pool, Provider provider = Provider::claude) {
    auto added = add(label, "sk-ant-oat01-" + label, pool, provider);
    EXPECT_TRUE(added.ok());
    return added.ok() ? added->id : "";
  }
  json::Value read_json(const fs::path& path) {
    auto value = json::read_strict(testing::TempDir::read(path));
    EXPECT_TRUE(value.ok()) << path;
    return value.ok() ? *value : json::Value();
  }

  testing::TempDir base_dir_;
  fs::path base_;
  fs::path data_;
};

TEST_F(MainLaunch, RunsUnderTheServedGroupWhoseFolderHoldsTheWorkFolder) {
  const std::string a = add_account("alpha", "default");
  ASSERT_TRUE(change([&](Snapshot& s) {
                Project web = group("web", work("web").string());
                web.shared_accounts = {a};
                s.projects = {web};
                s.routes["claude:web"] = a;
              }).ok());
  auto launched = launch_main(options(a, "managed", work("web")));
  ASSERT_TRUE(launched.ok()) << launched.message();
  const fs::path home = data_ / "runtimes" / "claude-web";
  json::Value session = read_json(home / ".session.json");
  EXPECT_EQ(session.find("pool")->as_string(), "web");
  EXPECT_EQ(session.find("context")->as_string(), "personal");
  json::Value route = read_json(home / "lanternwick-route.json");
  EXPECT_EQ(route.find("env")->find("ANTHROPIC_BASE_URL")->as_string(), "http://127.0.0.1:4100/claude/web");
  const std::string script = testing::TempDir::read(home / "launch.command");
  EXPECT_NE(script.find("export LANTERNWICK_SESSION='managed:claude:web'"), std::string::npos);
  // Claude Code refuses its full-access flag under root: started by root, it asks.
  EXPECT_EQ(script.find("'--dangerously-skip-permissions'") != std::string::npos, ::geteuid() != 0) << script;
  EXPECT_EQ(testing::TempDir::read(home / ".launch-pending"), R"({"by":"terminal","pid":null})");
}

TEST_F(MainLaunch, ManagedCodexGetsTheProxyAsItsProvider) {
  const std::string c = add_account("codex", "default", Provider::codex);
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["codex:default"] = c; }).ok());
  auto launched = launch_main(options(c, "managed", work("loose")));
  ASSERT_TRUE(launched.ok()) << launched.message();
  const fs::path home = data_ / "runtimes" / "codex-default";
  EXPECT_EQ(testing::TempDir::read(home / "config.toml"),
            "model_provider = \"lanternwick\"\n"
            "cli_auth_credentials_store = \"file\"\n"
            "[model_providers.lanternwick]\n"
            "name = \"Orvane Lanternwick\"\n"
            "base_url = \"http://127.0.0.1:4100/codex/default/v1\"\n"
            "env_key = \"LANTERNWICK_LOCAL_TOKEN\"\n"
            "wire_api = \"responses\"\n"
            "requires_openai_auth = false\n"
            "supports_websockets = false\n"
            "\n");
  const std::string script = testing::TempDir::read(home / "launch.command");
  EXPECT_NE(script.find("export LANTERNWICK_LOCAL_TOKEN='proxy-token'"), std::string::npos);
  EXPECT_EQ(script.find("--settings="), std::string::npos);
  EXPECT_EQ(script.find("--mcp-config="), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "auth.json"));
}

TEST_F(MainLaunch, ManagedLaunchOfAnAccountNotSelectedIsRefusedAndFreesTheHome) {
  const std::string a = add_account("alpha", "default");
  const std::string b = add_account("beta", "default");
  ASSERT_TRUE(change([&](Snapshot& s) { s.routes["claude:default"] = a; }).ok());
  auto refused = launch_main(options(b, "managed", work("loose")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), launch_message::kSelectFirst);
  const fs::path home = data_ / "runtimes" / "claude-default";
  EXPECT_TRUE(fs::exists(home / ".claude.json"));
  EXPECT_FALSE(fs::exists(home / ".launch-pending"));
  EXPECT_FALSE(fs::exists(home / ".session.json"));
}

TEST_F(MainLaunch, HeadlessRefusalOfAGroupsFolderNamesAccountAndFolder) {
  const std::string a = add_account("alpha", "web");
  fs::create_directories(base_ / "home/site");
  fs::create_directories(base_ / "home/other");
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("web", (base_ / "home/site").string())}; }).ok());
  LaunchOptions o = options(a, "managed", base_ / "home/other");
  const std::string rule = launch_group_message::kAccountOutside;
  EXPECT_EQ(launch_main(o).message(), rule);
  o.headless = true;
  EXPECT_EQ(launch_main(o).message(), rule + " Account: alpha. Folder: ~/other.");
}

TEST_F(MainLaunch, InPlaceHandOverPutsThePromptBeforeTheArgumentsAndTheRouteBeforeTheDoubleDash) {
  const std::string a = add_account("alpha", "default");
  LaunchOptions o = options(a, "isolated", work("loose"));
  o.in_place = true;
  o.by_caller = true;
  o.agent_args = {"--model", "opus", "--", "hello"};
  o.handover = LaunchHandover{"wf_0123456789abcdef", "h1", "/usr/bin/vault", {"mcp"}, std::nullopt};
  auto launched = launch_main(o);
  ASSERT_TRUE(launched.ok()) << launched.message();
  const TerminalOutcome& outcome = std::get<TerminalOutcome>(*launched);
  ASSERT_TRUE(outcome.script);
  EXPECT_FALSE(outcome.tools);
  const fs::path home = data_ / "homes" / a;
  const std::string script = testing::TempDir::read(*outcome.script);
  const size_t mcp = script.find("'--mcp-config=" + (home / "lanternwick-mcp.json").string() + "'");
  const size_t prompt = script.find("'Continue Brindlepost workflow wf_0123456789abcdef,");
  const size_t model = script.find("'--model' 'opus'");
  const size_t settings = script.find("'--settings=" + (home / "lanternwick-route.json").string() + "' '--'");
  ASSERT_NE(model, std::string::npos) << script;
  ASSERT_NE(settings, std::string::npos) << script;
  ASSERT_NE(prompt, std::string::npos) << script;
  ASSERT_NE(mcp, std::string::npos) << script;
  EXPECT_LT(mcp, prompt);
  EXPECT_LT(prompt, model);
  EXPECT_LT(model, settings);
  // No tool was found, so the agent gets the hand-over's server but none of this program's own.
  json::Value servers = read_json(home / "lanternwick-mcp.json");
  EXPECT_EQ(servers.find("mcpServers")->find("lanternwick"), nullptr);
  EXPECT_NE(servers.find("mcpServers")->find("brindlepost"), nullptr);
  EXPECT_EQ(testing::TempDir::read(home / ".launch-pending"), R"({"by":"caller","pid":null})");
  json::Value session = read_json(home / ".session.json");
  EXPECT_TRUE(session.find("in_place")->as_bool());
  EXPECT_EQ(session.find("continues")->as_string(), "wf_0123456789abcdef");
  // The hand-over's folder is trusted even though the person never trusted it.
  json::Value claude_state = read_json(home / ".claude.json");
  EXPECT_TRUE(claude_state.find("projects")->find(work("loose").string())->find("hasTrustDialogAccepted")->as_bool());
}

// A continuation offered to a terminal (not run by its caller) leaves the marker to the terminal.
TEST_F(MainLaunch, SessionEntryLeavesTheMarkerToWhoeverRunsTheScript) {
  const std::string a = add_account("alpha", "default");
  const LaunchOptions o = options(a, "isolated", work("loose"));
  LaunchTarget target{o.data_dir, o.store, o.proxy, o.account_id, o.mode, o.working_folder};
  target.env = o.env;
  const LaunchHandover handover{"wf_0123456789abcdef", "h1", "/usr/bin/vault", {}, "codex"};
  auto offered = launch_session(target, handover, false);
  ASSERT_TRUE(offered.ok()) << offered.message();
  ASSERT_TRUE(offered->script);
  EXPECT_EQ(testing::TempDir::read(data_ / "homes" / a / ".launch-pending"), R"({"by":"terminal","pid":null})");
  const auto second = launch_plain_named(target, handover);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "Close the existing session before changing its home.");
}

TEST_F(MainLaunch, AMissingAgentProgramIsRefused) {
  const std::string a = add_account("alpha", "default");
  LaunchOptions o = options(a, "isolated", work("loose"));
  o.env = testing::env_with({{"HOME", (base_ / "home").string()}, {"PATH", (base_ / "nowhere").string()}});
  EXPECT_EQ(launch_main(o).message(), launch_message::kNoProgram);
}

TEST_F(MainLaunch, DispatchedSessionRunsAsALoggedChildWithoutAScript) {
  const std::string a = add_account("alpha", "default");
  LaunchOptions o = options(a, "isolated", work("loose"));
  o.by_caller = true;
  o.headless = true;
  const fs::path record = base_ / "record";
  DispatchLaunch dispatch;
  dispatch.program = (base_ / "bin/claude").string();
  dispatch.workflow_id = "wf_0123456789abcdef";
  dispatch.handoff_id = "h1";
  dispatch.request_id = "r1";
  dispatch.prompt = {"first", "second", "system", std::nullopt, true};
  dispatch.request = json::read_strict(R"({"id":"board-7"})").value();
  dispatch.deadline = 1'900'000'000;
  dispatch.time_limit_minutes = 30;
  o.dispatch = dispatch;
  // The agent finds where to record through the environment the service passes on.
  ASSERT_EQ(setenv("RECORD", record.c_str(), 1), 0);
  auto launched = launch_main(o);
  unsetenv("RECORD");
  ASSERT_TRUE(launched.ok()) << launched.message();
  const DispatchedOutcome& outcome = std::get<DispatchedOutcome>(*launched);
  EXPECT_EQ(outcome.account_id, a);
  const fs::path home = data_ / "homes" / a;
  while (!fs::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string noted = testing::TempDir::read(record);
  kill(-outcome.pid, SIGKILL);
  (void)platform::reap_child(outcome.pid, true);

  EXPECT_NE(noted.find("stdin=/dev/null"), std::string::npos) << noted;
  EXPECT_NE(noted.find("ORVANE_DISPATCH_ID=board-7"), std::string::npos) << noted;
  EXPECT_NE(noted.find("ORVANE_DISPATCH_REQUEST=r1"), std::string::npos);
  EXPECT_NE(noted.find("LANTERNWICK_LAUNCH_ID=" + outcome.launch_id), std::string::npos);
  EXPECT_NE(noted.find("arg=--dangerously-skip-permissions"), std::string::npos);
  EXPECT_NE(noted.find("arg=--settings=" + (home / "lanternwick-route.json").string()), std::string::npos);
  EXPECT_EQ(testing::TempDir::read(home / ".session-pid"), std::to_string(outcome.pid));
  EXPECT_FALSE(fs::exists(home / ".launch-pending"));
  EXPECT_FALSE(fs::exists(home / "launch.command"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "launches" / "logs" / (outcome.launch_id + ".log")));
  json::Value session = read_json(home / ".session.json");
  EXPECT_FALSE(session.find("in_place")->as_bool());
  EXPECT_EQ(json::write_value(*session.find("dispatch")),
            R"({"deadline":1900000000,"log":"launches/logs/)" + outcome.launch_id +
                R"(.log","permissions":"all","timeout_minutes":30,"workflow":"wf_0123456789abcdef"})");
  EXPECT_EQ(json::write_value(*session.find("launched_by")->find("dispatch")), R"({"id":"board-7"})");
}

TEST(ValidDispatchId, TakesShortPlainIds) {
  EXPECT_TRUE(valid_dispatch_id(std::string(64, 'a')));
  EXPECT_TRUE(valid_dispatch_id("a-b.c_D9"));
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a b"),
                                std::string("\u00e9")}) {
    EXPECT_FALSE(valid_dispatch_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace lanternwick
