// Workflow continuations on OpenCode and Hermes, the pruning of old workflow folders and the
// hand-over script that asks for permissions, against a real store and stand-in programs in a
// search folder of the test's own.
#include "runtime/sessions/workflow_continuation.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/agent_keys.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/handover_ask.h"
#include "tests/support/failing_system_calls.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWorkflow[] = "wf_0123456789abcdef";

class Continuations : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "work");
    install("lanternwick", "#!/bin/sh\n");
    install("opencode", "#!/bin/sh\n");
    // The readiness checks look the programs up on this process's own PATH.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void install(const std::string& name, const std::string& text) {
    fs::permissions(dir_.write("bin/" + name, text), fs::perms::owner_all);
  }
  platform::EnvLookup env() const {
    return testing::env_with({{"PATH", (dir_ / "bin").string()}, {"HOME", (dir_ / "home").string()}});
  }
  ContinuationTarget target() {
    ContinuationTarget t;
    t.data_dir = dir_ / "data";
    t.store = store_.get();
    t.working_folder = fs::canonical(dir_ / "work").string();
    t.request.hand_over = {kWorkflow, "h1", std::nullopt};
    t.request.mcp_program = "/usr/local/bin/tool";
    t.request.mcp_args = {"mcp"};
    t.terminal = [](const fs::path&) { return Status(); };
    t.env = env();
    return t;
  }

  std::string saved_path_;
};

TEST_F(Continuations, OpenCodeRunsOnTheKeysModelWithTheKeyVaultServer) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", "moonshotai/kimi-k2").ok());
  Result<json::Value> answer = continue_with_opencode(target());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("model_from")->as_string(), "key");
  EXPECT_EQ(json::write_value(*answer->find("key_slot")), R"("machine")");
  const fs::path home = dir_ / "data" / "runtimes" / "opencode-continue" / kWorkflow;
  const std::string prompt = testing::TempDir::read(home / "handoff-prompt.txt");
  EXPECT_NE(prompt.find(" In every Brindlepost call use owner agent:opencode and sessionId "), std::string::npos);
  const std::string script = testing::TempDir::read(home / "launch.command");
  EXPECT_NE(script.find(
                "export OPENCODE_CONFIG_CONTENT='"
                R"({"mcp":{"brindlepost":{"command":["/usr/local/bin/tool","mcp"],"enabled":true,"type":"local"}},)"
                R"("provider":{"openrouter":{"models":{"moonshotai/kimi-k2":{}},"options":{"apiKey":"{env:OPENROUTER_API_KEY}"}}}})"
                "'\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("sk-or-v1"), std::string::npos);
  EXPECT_NE(script.find("'-m' 'openrouter/moonshotai/kimi-k2' '--auto'"), std::string::npos) << script;
  const json::Value session = json::read_strict(testing::TempDir::read(home / ".session.json")).value();
  EXPECT_EQ(session.find("continues")->as_string(), kWorkflow);

  ContinuationTarget bad = target();
  for (const char* id : {"wf_0123456789abcde", "wf_0123456789abcdef0", "wf_0123456789ABCDEF"}) {
    bad.request.hand_over.workflow_id = id;
    EXPECT_EQ(continue_with_opencode(bad).message(), continuation_message::kNotWorkflowId) << id;
  }
}

// Both continuations put the person's login-shell folders on the agent's PATH.
TEST_F(Continuations, EveryContinuationScriptCarriesTheLoginPath) {
  install("hermes", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", "moonshotai/kimi-k2").ok());
  ContinuationTarget t = target();
  t.login_path = [] { return std::vector<std::string>{"/login/tools"}; };
  const struct {
    const char* agent;
    std::function<Result<json::Value>()> start;
  } cases[] = {
      {"opencode", [&] { return continue_with_opencode(t); }},
      {"hermes", [&] { return launch_hermes_on_openrouter(t, std::nullopt); }},
  };
  for (const auto& c : cases) {
    Result<json::Value> answer = c.start();
    ASSERT_TRUE(answer.ok()) << c.agent << ": " << answer.message();
    const std::string script = testing::TempDir::read(answer->find("script")->as_string());
    const size_t line = script.find("\nexport PATH=");
    ASSERT_NE(line, std::string::npos) << script;
    const std::string path_line = script.substr(line + 1, script.find('\n', line + 1) - line - 1);
    EXPECT_NE(path_line.find(":/login/tools"), std::string::npos) << c.agent << ": " << path_line;
  }
}

TEST_F(Continuations, HermesConfigurationQuotesTheToolsCommand) {
  EXPECT_EQ(hermes_config_quote("/opt/tool"), R"("/opt/tool")");
  EXPECT_EQ(hermes_config_quote("a\"b\\c\td"), R"("a\"b\\c\u0009d")");
  EXPECT_EQ(hermes_config_quote("\xc3\xa9\xf0\x9f\x98\x80"), R"("\u00E9\U0001F600")");

  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", "moonshotai/kimi-k2").ok());
  ContinuationTarget t = target();
  t.request.mcp_program = "/opt/tool";
  t.request.mcp_args = {"mcp", "--stdio"};
  auto prepared = continue_with_hermes(t, dir_ / "bin" / "opencode", dir_ / "bin" / "lanternwick", "claude-sonnet-4.5");
  ASSERT_TRUE(prepared.ok()) << prepared.message();
  EXPECT_EQ(prepared->second.find("model")->as_string(), "moonshotai/kimi-k2");
  EXPECT_EQ(prepared->second.find("model_from")->as_string(), "key");
  const std::string config =
      testing::TempDir::read(dir_ / "data" / "runtimes" / "hermes-continue" / "agent-home" / "config.yaml");
  EXPECT_NE(config.find("\n    command: \"/opt/tool\"\n    args: [\"mcp\", \"--stdio\"]\n"), std::string::npos) << config;
}

TEST_F(Continuations, HermesOnOpenRouterTakesHermessOwnModel) {
  // Hermes set to OpenRouter answers its model; the launch records what it was started with.
  install("hermes", "#!/bin/sh\n"
                    "[ \"$1 $2\" = \"config get\" ] && echo '{\"provider\":\"openrouter\",\"model\":\"z-ai/glm-5\"}'\n"
                    "exit 0\n");
  EXPECT_EQ(launch_hermes_on_openrouter(target(), hermes_openrouter_model(env())).message(),
            "No OpenRouter key is saved. Add one on the API keys page, or run lanternwick agents openrouter set.");
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  EXPECT_EQ(hermes_openrouter_model(env()), "z-ai/glm-5");
  Result<json::Value> answer = launch_hermes_on_openrouter(target(), hermes_openrouter_model(env()));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("model")->as_string(), "z-ai/glm-5");
  EXPECT_EQ(answer->find("model_from")->as_string(), "hermes");
  const std::string script =
      testing::TempDir::read(dir_ / "data" / "runtimes" / "hermes-continue" / kWorkflow / "launch.command");
  EXPECT_NE(script.find("'chat' '--query-file' "), std::string::npos) << script;
  EXPECT_NE(script.find("'--provider' 'openrouter' '-m' 'z-ai/glm-5' '--yolo'"), std::string::npos) << script;
}

TEST_F(Continuations, PruningRemovesOnlyWeekOldEndedWorkflowFolders) {
  const fs::path folder = dir_ / "continue";
  const auto now = std::chrono::system_clock::now();
  ManualClock clock(0);
  clock.advance(now.time_since_epoch());
  auto aged = [&](const std::string& name, std::chrono::seconds age, bool directory = true) {
    const fs::path entry = folder / name;
    if (directory) {
      fs::create_directories(entry);
    } else {
      fs::create_directories(folder);
      std::ofstream(entry) << "x";
    }
    // Dated from the one `now` the pruning is handed, so a second either side of a week stays apart.
    fs::last_write_time(entry, fs::file_time_type::clock::from_sys(now - age));
    return entry;
  };
  const fs::path week = aged("wf_000000000000000a", 604'800s);
  const fs::path old = aged("wf_000000000000000b", 604'801s);
  const fs::path file = aged("wf_000000000000000c", 700'000s, false);
  const fs::path other = aged("not-a-workflow", 700'000s);
  const fs::path running = aged("wf_000000000000000d", 700'000s);
  std::ofstream(running / ".session-pid") << getpid();
  fs::last_write_time(running, fs::file_time_type::clock::from_sys(now - 700'000s));
  prune_workflow_folders(folder, clock);
  EXPECT_TRUE(fs::exists(week));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(running / ".session-pid"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 4u) << "a folder was left aside";
}

// A folder's session is judged by the pruning's clock: a ".session-pid" of this running process
// written at a now years before the real time keeps its folder.
TEST_F(Continuations, PruningJudgesTheSessionByTheClockGiven) {
  const fs::path folder = dir_ / "continue";
  const ManualClock clock(1'700'000'000);
  const fs::path running = folder / "wf_000000000000000d";
  fs::create_directories(running);
  std::ofstream(running / ".session-pid") << getpid();
  fs::last_write_time(running / ".session-pid", fs::file_time_type::clock::from_sys(clock.wall_now()));
  fs::last_write_time(running, fs::file_time_type::clock::from_sys(clock.wall_now() - 700'000s));
  prune_workflow_folders(folder, clock);
  EXPECT_TRUE(fs::exists(running / ".session-pid"));
}

// A folder whose removal fails keeps its workflow name, so the next prune takes it.
TEST_F(Continuations, APruneCutShortLeavesTheFolderForTheNext) {
  const fs::path folder = dir_ / "continue";
  const fs::path old = folder / "wf_000000000000000b";
  fs::create_directories(old / "inner");
  std::ofstream(old / "inner" / "launch.command") << "x";
  const auto now = std::chrono::system_clock::now();
  ManualClock clock(0);
  clock.advance(now.time_since_epoch());
  fs::last_write_time(old, fs::file_time_type::clock::from_sys(now - 700'000s));
#if defined(SYS_unlink)
  const bool filtered = testing::run_with_failing_calls({SYS_unlinkat, SYS_unlink, SYS_rmdir}, EPERM,
                                                        [&] { prune_workflow_folders(folder, clock); });
#else
  const bool filtered =
      testing::run_with_failing_calls({SYS_unlinkat}, EPERM, [&] { prune_workflow_folders(folder, clock); });
#endif
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(fs::exists(old / "inner" / "launch.command"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u) << "a folder was left aside";

  prune_workflow_folders(folder, clock);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(HandoverAsk, PermissionArgumentsAskFirst) {
  struct Case {
    const char* agent;
    std::vector<std::string> args;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"claude-code", {"--dangerously-skip-permissions", "--resume", "x"}, {"--permission-mode", "manual", "--resume", "x"}},
      {"claude-code", {"--permission-mode", "bypassPermissions", "--model", "m"}, {"--permission-mode", "manual", "--model", "m"}},
      {"claude-code", {"--permission-mode=auto"}, {"--permission-mode=manual"}},
      {"codex",
       {"-c", "sandbox_mode=\"danger-full-access\"", "-c", "approval_policy=\"never\""},
       {"-c", "approval_policy=\"on-request\""}},
      {"codex", {"--yolo", "fix it"}, {"-c", "approval_policy=\"on-request\"", "fix it"}},
      {"codex", {"-c", "model=\"o4\""}, {"-c", "approval_policy=\"on-request\"", "-c", "model=\"o4\""}},
      {"codex", {"-a", "never"}, {"-a", "on-request"}},
      {"codex", {"--ask-for-approval=never"}, {"--ask-for-approval=on-request"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> asked = ask_permission_arguments(c.agent, c.args);
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(*asked, c.asked) << c.args.front();
  }
  EXPECT_EQ(ask_permission_arguments("codex", {"-c"}).message(), handover_ask_message::kNotPrepared);
}

TEST(HandoverAsk, RewritesOnlyTheExecLine) {
  testing::TempDir dir;
  const std::string head = "#!/bin/sh\nexport A='1'\necho \"$$\" > .session-pid\nrm -f .launch-pending\ncd '/w' || exit 1\n";
  const fs::path script = dir.write("launch.command", head + "exec 'claude' '--dangerously-skip-permissions' 'it'\\''s'\n");
  Result<fs::path> ask = start_handover_launch(script, "claude-code");
  ASSERT_TRUE(ask.ok()) << ask.message();
  EXPECT_EQ(*ask, dir.path() / "launch-ask.command");
  EXPECT_EQ(testing::TempDir::read(*ask), head + "exec 'claude' '--permission-mode' 'manual' 'it'\\''s'\n");
  EXPECT_EQ(fs::status(*ask).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(start_handover_launch(dir.path() / "missing", "hermes").message(), handover_ask_message::kOtherAgent);
  const fs::path trailing = dir.write("trailing/launch.command", head + "exec 'claude'\necho after\n");
  EXPECT_EQ(start_handover_launch(trailing, "claude-code").message(), handover_ask_message::kNotPrepared);
  const fs::path unmarked = dir.write("unmarked/launch.command", "#!/bin/sh\nexec 'claude'\n");
  EXPECT_EQ(start_handover_launch(unmarked, "claude-code").message(), handover_ask_message::kNotPrepared);
}

}  // namespace
}  // namespace lanternwick
