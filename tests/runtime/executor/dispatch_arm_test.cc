// Dispatching board sessions through the executor against a real data folder: the running proxy,
// a stored account in a group holding the work folder, the Project Brindlepost stand-in as the
// key vault and the Claude Code stand-in as the agent, started as a real child of the test.
#include "runtime/executor/dispatch_arm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/git_remote.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/agents/launch_refusals.h"
#include "core/programs/remote_command.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/dispatch_prompt.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/dispatch_refusals.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_limit.h"
#include "proxy/proxy_server.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/agent_settings_handlers.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/dispatch_status.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/state/seen_credentials.h"
#include "runtime/sessions/dispatch_admission.h"
#include "runtime/sessions/dispatch_overflow.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/sessions/remote_refusals.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/git_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_machines.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/child_process.h"
#include "runtime/control/control_file.h"
#include "core/programs/remote_command.h"
#include "tests/support/stand_in_runs.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kWorkflow[] = "wf_0123456789abcdef";
constexpr char kHandoff[] = "handoff:0123456789abcdef";
constexpr char kBoard[] = "7d0c8a52-1c3e-4e3a-9a51-2b6f0e9d4c11";

class DispatchArm : public testing::ProviderStoreTest {
 protected:
  DispatchArm()
      : vault_(fs::canonical(outside_.path())),
        home_("HOME", (fs::canonical(outside_.path()) / "home").string()),
        path_("PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"),
        vault_bin_("LANTERNWICK_BRINDLEPOST_BIN", vault_.program()) {
    dir_.write("disk.json", R"({"floor_gb":0})");  // however full the test machine's disk is
    work_ = fs::canonical(outside_.path()) / "work";
    fs::create_directories(work_);
    fs::create_directories(fs::canonical(outside_.path()) / "home");
    fs::create_directories(vault_.home() / "mcp");
    vault_.set("mcp/server.py", "");
    write_workflow("claude");
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", work_.string())); }).ok());
    auto account = add("A", "sk-ant-oat01-a", "g");
    EXPECT_TRUE(account.ok()) << account.message();
    account_ = account->id;

    ProxyConfig config;
    config.claude_base = config.openai_base = config.chatgpt_base = fake_->base_url();
    config.store = store_;
    config.bind_retry_wait = 1ms;
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    EXPECT_TRUE(started.ok()) << started.message();
    proxy_ = std::make_shared<ProxyHandle>(std::move(*started));
    state_ = std::make_shared<RuntimeState>(store_, dir_.path(), nullptr, proxy_);
    log_start_ = testing::process_log_text().size();
  }
  ~DispatchArm() override {
    end_agents();
    // The exit watchers note the ends before the folder goes.
    while (!read_dispatch_records(dir_.path()).empty()) std::this_thread::sleep_for(10ms);
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, 2s));
  }

  // Kills the process group of every run still on the work list.
  void end_agents() {
    for (const DispatchRecord& r : read_dispatch_records(dir_.path())) {
      std::optional<json::Value> record = read_launch_record(dir_.path(), r.launch_id);
      const json::Value* home = record ? record->find("home_path") : nullptr;
      if (home == nullptr || !home->is_string()) continue;
      const std::string pid = testing::TempDir::read(dir_.path() / home->as_string() / ".session-pid");
      if (!pid.empty()) ::kill(-std::stoi(pid), SIGKILL);
    }
  }
  void write_workflow(const std::string& provider, const std::string& artifacts = std::string(R"([{"kind":"other","ref":"board-request:)") + kBoard + R"("}])") {
    vault_.set("workflow.json", std::string(R"({"workflowId":")") + kWorkflow +
                                    R"(","status":"open","pendingHandoff":{"handoffId":")" + kHandoff +
                                    R"(","toProvider":")" + provider + R"("},"checkpoint":{"body":{"artifacts":)" +
                                    artifacts + "}}}");
  }
  std::string request(const std::string& extra = "") const {
    return std::string(R"({"operation":"dispatch","working_directory":")") + work_.string() +
           R"(","workflow_id":")" + kWorkflow + R"(","handoff_id":")" + kHandoff +
           R"(","reason":"request","permissions":"ask","timeout_minutes":10)" + extra + "}";
  }
  Result<json::Value> run(const std::string& text, DispatchLimits limits = {}) {
    auto parsed = parse_operation(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return parsed.error();
    op::Dispatch dispatch = *parsed->get<op::Dispatch>();
    return runtime_->block_on(
        dispatch_arm(store_, dir_.path(), state_, ExternalSignInServices{}, std::move(dispatch), TaskContext{}, limits));
  }
  std::string answer(const std::string& text, DispatchLimits limits = {}) {
    Result<json::Value> got = run(text, limits);
    return got.ok() ? json::write_value(*got) : "error: " + got.message();
  }
  std::string member(const json::Value& value, const char* key) {
    const json::Value* found = value.find(key);
    return found ? json::write_value(*found) : "absent";
  }
  std::string log() { return testing::process_log_text().substr(log_start_); }
  size_t count(const std::string& text) {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::string refused(const std::string& reason) {
    return json::write_value(launch_summary_json(std::string("claude-code"), reason, std::nullopt));
  }
  std::string ended(const std::string& launch) {
    for (;;) {
      std::optional<json::Value> record = read_launch_record(dir_.path(), launch);
      const json::Value* end = record ? record->find("ended") : nullptr;
      if (end != nullptr && !end->is_null()) return json::write_value(*end);
      std::this_thread::sleep_for(10ms);
    }
  }

  testing::TempDir outside_;
  testing::BrindlepostStandIn vault_;
  testing::ScopedEnv home_;
  testing::ScopedEnv path_;
  testing::ScopedEnv vault_bin_;
  fs::path work_;
  std::string account_;
  std::shared_ptr<ProxyHandle> proxy_;
  std::shared_ptr<RuntimeState> state_;
  size_t log_start_ = 0;
};

TEST_F(DispatchArm, StartsTheAgentWithItsTextsAndASecondDispatchFindsItRunning) {
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string launch = member(*started, "launch_id");
  ASSERT_NE(launch, "absent");
  const std::string id = json::read_strict(launch)->as_string();
  EXPECT_EQ(json::write_value(*started),
            R"({"account_id":")" + account_ + R"(","agent":"claude-code","launch_id":)" + launch +
                R"(,"state":"started"})");

  const testing::StandInRun agent = testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  const std::string argv = json::write_value(*agent.run.find("argv"));
  const std::string header = std::string("orvane-dispatch/1 workflow=") + kWorkflow + " handoff=" + kHandoff +
                             " request=" + kBoard;
  const std::string texts = header + "\n\n" +
                            dispatch_session_prompt(DispatchReason::request, DispatchFamily::claude_code, kHandoff,
                                                    account_);
  EXPECT_NE(argv.find(json::write_value(json::Value::string(texts))), std::string::npos) << argv;
  EXPECT_NE(argv.find(json::write_value(json::Value::string(std::string(dispatch_instruction(DispatchReason::request))))),
            std::string::npos);
  EXPECT_EQ(member(agent.run, "stdin"), R"("")");
  const std::vector<DispatchRecord> records = read_dispatch_records(dir_.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].launch_id, id);
  EXPECT_EQ(records[0].deadline, clock_.unix_now_secs() + 600);
  EXPECT_EQ(count(R"({"agent":"claude","at")"), 1u) << log();
  EXPECT_EQ(count(R"("event":"dispatch"})"), 1u);
  EXPECT_TRUE(load_board_pending(dir_.path(), clock_.unix_now_secs()).empty());

  // The same workflow again: its live run answers, and nothing starts.
  Result<json::Value> again = run(request());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(member(*again, "state"), R"("running")");
  EXPECT_EQ(member(*again, "launch_id"), launch);
  EXPECT_EQ(read_dispatch_records(dir_.path()).size(), 1u);
  EXPECT_EQ(count(R"("event":"dispatch"})"), 1u) << log();
  EXPECT_EQ(testing::stand_in_runs(dir_.path() / "stand-in-runs").size(), 1u);
}

// The agent's own end: one exit noted with its code at the service's time, the run off the work
// list, and its status read back; with analytics on, one "dispatch" and one "dispatch_ended" event.
TEST_F(DispatchArm, AnAgentThatExitsIsNotedOnceWithItsCode) {
  Result<Snapshot> snapshot = snapshot_copy(*store_);
  ASSERT_TRUE(snapshot.ok());
  std::shared_ptr<AnalyticsHandle> analytics = make_analytics_handle(
      {fake_->base_url(), "app-key-1"}, dir_.path(), *snapshot, HttpClient::create().value(), clock_);
  ASSERT_TRUE(analytics);
  state_->set_analytics_handle(analytics);
  dir_.write("stand-in-session", "exit 3\n");
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string id = started->find("launch_id")->as_string();
  const std::string end = ended(id);
  EXPECT_NE(end.find(R"("kind":"exited")"), std::string::npos) << end;
  EXPECT_NE(end.find(R"("exit_code":3)"), std::string::npos) << end;
  EXPECT_NE(end.find(R"("at":1700000000,)"), std::string::npos) << "dated by the service's clock: " << end;
  while (!read_dispatch_records(dir_.path()).empty()) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(dispatch_records_path(dir_.path())));
  EXPECT_EQ(count(R"("dispatch_ended","outcome":"exited")"), 1u) << log();
  Result<json::Value> status = dispatch_status(dir_.path(), id, 0, clock_, nullptr);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(json::write_value(*status),
            R"({"exit_code":3,"launch_id":")" + id + R"(","result":null,"state":"exited","target":null})");

  std::vector<std::string> names;
  std::string dispatch_props;
  for (const AnalyticsEvent& event : *analytics->queue().lock()) {
    names.push_back(event.name);
    if (event.name == "dispatch") dispatch_props = json::write_value(event.props);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "dispatch"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dispatch_ended"), 1);
  EXPECT_NE(dispatch_props.find(R"("platform":"linux")"), std::string::npos) << dispatch_props;
  EXPECT_NE(dispatch_props.find(R"("state":"started")"), std::string::npos) << dispatch_props;
  EXPECT_NE(dispatch_props.find(R"("agent_kind":"claude")"), std::string::npos) << dispatch_props;
}

// An inbox run whose checkpoint names no board request runs for the inbox, with its own
// instruction; with no parked session in the folder nothing is woken.
TEST_F(DispatchArm, AnInboxRunWithoutABoardRequestRunsForTheInbox) {
  write_workflow("claude", "[]");
  std::string text = request();
  text.replace(text.find(R"("reason":"request")"), 18, R"("reason":"inbox")");
  Result<json::Value> started = run(text);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(member(*started, "state"), R"("started")");
  const testing::StandInRun agent = testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  const std::string argv = json::write_value(*agent.run.find("argv"));
  EXPECT_NE(argv.find(std::string(" handoff=") + kHandoff + " request=inbox\\n\\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find(json::write_value(json::Value::string(std::string(dispatch_instruction(DispatchReason::inbox))))),
            std::string::npos);
}

// An agent that writes more than any pipe holds still ends by itself: its output goes to its log.
TEST_F(DispatchArm, AnAgentPrintingAMebibyteEndsWithItsOutputInItsLog) {
  dir_.write("stand-in-session", "print 1048576\n");
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string id = started->find("launch_id")->as_string();
  EXPECT_NE(ended(id).find(R"("exit_code":0)"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir_.path() / "launches" / "logs" / (id + ".log")), 1048576u);
}

// A stop through the operation: an agent that ignores SIGTERM dies in the kill round, the end is
// "stopped" and reported once, and the duty journal holds the stop's intent and its close.
TEST_F(DispatchArm, AStopEndsAnAgentThatIgnoresSigterm) {
  dir_.write("stand-in-session", "ignore-term\n");
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string id = started->find("launch_id")->as_string();
  testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  auto stop = parse_operation(R"({"operation":"dispatch_stop","launch_id":")" + id + R"("})");
  ASSERT_TRUE(stop.ok());
  Result<json::Value> stopped = runtime_->block_on(execute_operation(std::move(*stop), store_, dir_.path(), state_));
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(json::write_value(*stopped), R"({"launch_id":")" + id + R"(","state":"stopped"})");
  EXPECT_NE(ended(id).find(R"("kind":"stopped")"), std::string::npos);
  while (!read_dispatch_records(dir_.path()).empty()) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(R"("dispatch_ended","outcome":"stopped")"), 1u) << log();
  EXPECT_EQ(count(R"("dispatch_ended","outcome":"exited")"), 0u);
  EXPECT_EQ(read_duty_log(dir_.path()).size(), 2u);
}

// Refusals that start nothing, each with the message its reason has.
TEST_F(DispatchArm, RefusalsStartNothing) {
  const DispatchLimits quick{1s, 100ms};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"codex hand-over", [&] { write_workflow("codex"); }, "handoff_refused"},
      {"vault exits 1", [&] { vault_.set("workflow-mode", "exit1"); }, "handoff_refused"},
      {"vault answers no JSON", [&] { vault_.set("workflow-mode", "nonjson"); }, "handoff_refused"},
      {"vault answers too much", [&] { vault_.set("workflow-mode", "over"); }, "handoff_refused"},
      {"vault hangs", [&] { vault_.set("workflow-mode", "hang"); }, "handoff_refused"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(answer(request(), quick), refused(c.reason)) << c.name;
    vault_.set("workflow-mode", "");
    write_workflow("claude");
  }
  // A folder in the data folder.
  fs::create_directories(dir_.path() / "inside");
  const std::string inside = std::string(R"({"operation":"dispatch","working_directory":")") +
                             fs::canonical(dir_.path() / "inside").string() + R"(","workflow_id":")" + kWorkflow +
                             R"(","handoff_id":")" + kHandoff + R"(","reason":"request","permissions":"ask","timeout_minutes":10})";
  EXPECT_EQ(answer(inside), refused("not_in_group"));
  // A workflow without a board request.
  write_workflow("claude", "[]");
  EXPECT_EQ(answer(request()), std::string("error: ") + dispatch_message::kNoBoardRequest);
  write_workflow("claude");
  // No Claude Code where the default agent is Claude Code.
  ASSERT_TRUE(agent_default_answer(dir_.path().string(), std::string("claude-code")).ok());
  {
    testing::ScopedEnv bare("PATH", std::string("/usr/bin:/bin"));
    EXPECT_EQ(answer(request()), refused("agent_not_installed"));
  }
  EXPECT_TRUE(testing::stand_in_runs(dir_.path() / "stand-in-runs").empty());
  EXPECT_FALSE(fs::exists(dispatch_records_path(dir_.path())));
}

// Claude Code exits at once on its full-access flag as root: such a run is refused, with its own
// reason to the board that sent it, before it is admitted.
TEST_F(DispatchArm, AFullAccessRunClaudeCodeWouldRefuseAsRootIsRefusedBeforeItStarts) {
  std::string all = request();
  all.replace(all.find(R"("permissions":"ask")"), 19, R"("permissions":"all")");
  DispatchLimits root;
  root.full_access_refused = [] { return true; };
  EXPECT_EQ(answer(all, root), refused("root_full_access"));
  EXPECT_EQ(answer(all, root), refused("root_full_access"));
  EXPECT_TRUE(testing::stand_in_runs(dir_.path() / "stand-in-runs").empty());
  EXPECT_FALSE(fs::exists(dispatch_records_path(dir_.path())));
  EXPECT_TRUE(load_board_pending(dir_.path(), clock_.unix_now_secs()).empty());
  EXPECT_EQ(load_dispatch_refusals(dir_.path()).waiting, 0u) << "not a refusal at the session limit";
  EXPECT_EQ(count(R"("event":"dispatch_refused","reason":"root_full_access")"), 2u) << log();

  // Where Claude Code takes the flag, the run with full access starts.
  DispatchLimits user;
  user.full_access_refused = [] { return false; };
  Result<json::Value> started = run(all, user);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(member(*started, "state"), R"("started")") << json::write_value(*started);
  const testing::StandInRun agent = testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  EXPECT_NE(json::write_value(*agent.run.find("argv")).find(R"("--dangerously-skip-permissions")"), std::string::npos);
}

// A board with no room: the refusal with the admission's figures, recorded and counted by
// `capacity` until the next start frees the wait.
TEST_F(DispatchArm, AFullBoardRefusesRecordsAndIsFreedByTheNextStart) {
  // A start admitted elsewhere holds the board's only place.
  ASSERT_TRUE(save_capacity(dir_.path(), 1, 1, {}, std::nullopt, false).ok());
  std::optional<DiskFloorDecision> held = dispatched_start_admission_step(dir_.path(), std::nullopt, std::nullopt,
                                                                          work_.string(), clock_);
  ASSERT_TRUE(std::holds_alternative<Admitted>(*held));
  Result<json::Value> refused = run(request());
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_EQ(member(*refused, "state"), R"("refused")");
  EXPECT_EQ(member(*refused, "reason"), R"("at_capacity")");
  for (const char* key : {"used", "cap", "board_used", "board_share", "lane"}) {
    EXPECT_NE(member(*refused, key), "absent") << key << " " << json::write_value(*refused);
  }
  EXPECT_EQ(load_dispatch_refusals(dir_.path()).waiting, 1u);
  EXPECT_EQ(load_dispatch_refusals(dir_.path()).newest_request, kBoard);
  EXPECT_EQ(count(R"("event":"dispatch_refused","reason":"at_capacity")"), 1u) << log();
  auto capacity = parse_operation(R"({"operation":"capacity"})");
  ASSERT_TRUE(capacity.ok());
  Result<json::Value> figures =
      runtime_->block_on(execute_operation(std::move(*capacity), store_, dir_.path(), state_));
  ASSERT_TRUE(figures.ok()) << figures.message();
  const std::string text = json::write_value(*figures);
  EXPECT_NE(text.find(R"("refused_last_hour":{"count":1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("waiting":1)"), std::string::npos) << text;

  // A start that may wait takes a place in the queue instead.
  Result<json::Value> queued = run(request(R"(,"wait":{"queue":true,"priority":3})"));
  ASSERT_TRUE(queued.ok()) << queued.message();
  EXPECT_EQ(member(*queued, "state"), R"("waiting")") << json::write_value(*queued);
  EXPECT_NE(member(*queued, "ticket"), "absent");
  EXPECT_TRUE(read_dispatch_records(dir_.path()).empty());

  held.reset();
  ASSERT_TRUE(save_capacity(dir_.path(), std::nullopt, std::nullopt, {}, std::nullopt, false).ok());
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(member(*started, "state"), R"("started")") << json::write_value(*started);
  const DispatchRefusals after = load_dispatch_refusals(dir_.path());
  EXPECT_EQ(after.waiting, 0u);
  EXPECT_TRUE(after.freed_at);
}

// The lane a request names for its launch goes with the start: a refusal for the disk's room names
// it, and a request without one is counted in the board's own.
TEST_F(DispatchArm, TheRequestsLaneGoesWithTheStart) {
  dir_.write("disk.json", R"({"floor_gb":1000000000})");
  auto parsed = parse_operation(request());
  ASSERT_TRUE(parsed.ok());
  const op::Dispatch dispatch = *parsed->get<op::Dispatch>();
  LaunchedBy by;
  by.surface = "orvane";
  by.lane = "hotfix";
  ScopedOperation inner = [&](TaskContext context) {
    return dispatch_arm(store_, dir_.path(), state_, ExternalSignInServices{}, dispatch, std::move(context),
                        DispatchLimits{});
  };
  Result<json::Value> named = runtime_->block_on(run_in_launch_scope(by, TaskContext{}, inner, store_->clock()));
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_EQ(member(*named, "reason"), R"("at_capacity")") << json::write_value(*named);
  EXPECT_EQ(member(*named, "lane"), R"("hotfix")") << json::write_value(*named);
  Result<json::Value> plain = run(request());
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(member(*plain, "lane"), "null") << json::write_value(*plain);
  EXPECT_TRUE(read_dispatch_records(dir_.path()).empty());
}

// A board run while this computer is full asks the overflow machines which would admit it,
// surveys those and takes the roomiest above this computer (itself out of the choice, so 0); the
// run then goes there, and a folder outside git is not on that machine. With none admitting it is
// refused here, naming the machines. Protected folders and inbox runs never ask.
TEST_F(DispatchArm, AFullBoardTurnsToTheRoomiestOverflowMachine) {
  dir_.write(kOverflowMachinesFile, R"({"machines":["M1","M2"]})");
  dir_.write("disk.json", R"({"floor_gb":0})");  // the disk's own room must not decide
  ASSERT_TRUE(save_capacity(dir_.path(), 1, 1, {}, std::nullopt, false).ok());
  std::optional<DiskFloorDecision> held = dispatched_start_admission_step(dir_.path(), std::nullopt, std::nullopt,
                                                                          work_.string(), clock_);
  ASSERT_TRUE(std::holds_alternative<Admitted>(*held));
  testing::ScriptedMachines machines;
  machines.answers["M1 --json capacity"] = R"({"board_admitted":true,"board_admitted_here":false,"cap":4})";
  machines.answers["M2 --json capacity"] = R"({"cap":null})";
  machines.answers["M2 --json accounts list"] =
      R"({"accounts":[{"provider":"claude","enabled":true,"usage":{"used_percent":10}}]})";
  DispatchLimits limits;
  limits.ssh = machines.runner();
  EXPECT_EQ(answer(request(), limits), refused("not_on_target"));
  EXPECT_EQ(machines.calls, (std::vector<std::string>{"M1 --json capacity", "M2 --json capacity",
                                                      "M2 --json accounts list"}));
  EXPECT_NE(json::write_value(overflow_look_view(dir_.path())).find(R"("admitted_by":"M2")"), std::string::npos);
  EXPECT_NE(json::write_value(overflow_look_view(dir_.path())).find(R"("here_from":"dispatch")"), std::string::npos);
  EXPECT_TRUE(read_dispatch_records(dir_.path()).empty());

  // No machine admits: refused here.
  machines.answers["M2 --json capacity"] = R"({"board_admitted":false,"cap":2})";
  Result<json::Value> refused = run(request(), limits);
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_EQ(member(*refused, "reason"), R"("at_capacity")");
  EXPECT_EQ(member(*refused, "overflow"), R"({"machines":["M1","M2"],"taken":false})");

  // An inbox run, and any run of a protected folder (here the built-in one), never ask.
  machines.calls.clear();
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  (void)run(with(request(), R"("reason":"request")", R"("reason":"inbox")"), limits);
  const fs::path ceo = dir_ / "@orvane" / "desktop" / "ceo";
  fs::create_directories(ceo);
  (void)run(with(request(), work_.string(), ceo.string()), limits);
  EXPECT_TRUE(machines.calls.empty()) << machines.calls.front();
  // A registry that cannot be read protects nothing: the built-in folder decides alone.
  fs::create_directories(dir_ / "registry");
  {
    testing::ScopedEnv registry("LANTERNWICK_PROTECTED_REGISTRY", (dir_ / "registry").string());
    (void)run(request(), limits);
  }
  EXPECT_FALSE(machines.calls.empty());
  forget_overflow_look(dir_.path());
}

// The account the workflow runs on (named by its short form) is passed over for another; with no
// other account left the start is refused for want of an agent.
TEST_F(DispatchArm, TheWorkflowsAccountIsPassedOver) {
  auto other = add("B", "sk-ant-oat01-b", "g");
  ASSERT_TRUE(other.ok()) << other.message();
  const std::string executor = std::string(R"("lease":{"executor":{"provider":"claude","accountRef":")") +
                               uuid_from_text(account_) + R"("}},)";
  std::string workflow = testing::TempDir::read(vault_.home() / "workflow.json");
  workflow.insert(1, executor);
  vault_.set("workflow.json", workflow);
  Result<json::Value> started = run(request());
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(member(*started, "account_id"), json::write_value(json::Value::string(other->id)));
  end_agents();
  EXPECT_FALSE(ended(started->find("launch_id")->as_string()).empty());

  // The provider refused the other account's stored sign-in: it is passed over as well.
  Result<Credential> refused_sign_in = read_account_credential(*store_, other->id);
  ASSERT_TRUE(refused_sign_in.ok()) << refused_sign_in.message();
  state_->seen_credentials()->mark_sign_in_ended(other->id, *refused_sign_in);
  EXPECT_EQ(answer(request()), refused("no_agent"));
  state_->seen_credentials()->clear_ended_mark(other->id);

  ASSERT_TRUE(change([&](Snapshot& s) {
                for (Account& a : s.accounts) {
                  if (a.id == other->id) a.enabled = false;
                }
              }).ok());
  EXPECT_EQ(answer(request()), refused("no_agent"));
}

// An MCP profile narrows the session's servers to the profile's own.
TEST_F(DispatchArm, AnMcpProfileLeavesOnlyItsServers) {
  const std::string servers = R"({"mcpServers":{"context7":{"command":"c7"},"github":{"command":"gh"}}})";
  std::FILE* out = std::fopen((work_ / ".mcp.json").c_str(), "w");
  std::fputs(servers.c_str(), out);
  std::fclose(out);
  Result<json::Value> started = run(request(R"(,"mcp_profile":"coder")"));
  ASSERT_TRUE(started.ok()) << started.message();
  const testing::StandInRun agent = testing::wait_for_stand_in_run(dir_.path() / "stand-in-runs", 1);
  const std::string argv = json::write_value(*agent.run.find("argv"));
  EXPECT_NE(argv.find(R"("--strict-mcp-config")"), std::string::npos) << argv;
  Result<json::Value> file =
      json::read_strict(testing::TempDir::read(dir_.path() / "homes" / account_ / "lanternwick-mcp.json"));
  ASSERT_TRUE(file.ok());
  std::vector<std::string> names;
  for (const auto& server : file->find("mcpServers")->members()) names.push_back(server.key);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "orvane" || name == "brindlepost" || name == "context7") << name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "brindlepost"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "context7"), names.end());
}

// A paid account meets the spend gate: a ceiling whose spend cannot be read refuses the start,
// and the admitted start's place in the board pool is given back.
TEST_F(DispatchArm, APaidAccountWhoseSpendIsUnknownIsRefused) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts.push_back(testing::account(7, "g", Provider::codex, AccountKind::api_key));
              }).ok());
  ASSERT_TRUE(agent_default_answer(dir_.path().string(), std::string("codex")).ok());
  write_workflow("codex");
  const fs::path spend = dir_.write("spend.json", R"({"ceilings":[{"scope":{"kind":"machine"},"cents":100,"set_at":1}]})");
  fs::permissions(spend, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(answer(request()),
            json::write_value(launch_summary_json(std::string("codex"), "spend_unknown", std::nullopt)));
  EXPECT_TRUE(load_board_pending(dir_.path(), clock_.unix_now_secs()).empty());
  EXPECT_TRUE(testing::stand_in_runs(dir_.path() / "stand-in-runs").empty());
}

// A run for a named machine goes there: a group there whose accounts are all at their limit
// refuses it and holds the request for 120 s, during which the machine is not asked again; a
// machine with room takes it, and this computer keeps a record of the run there.
TEST_F(DispatchArm, ANamedMachineTakesTheRunOrHoldsItsRefusal) {
  testing::GitHome git(fs::canonical(outside_.path()) / "home");
  git.repository(work_, "https://example.com/o/r.git");
  const std::string remote = parse_git_remote("https://example.com/o/r.git").value();
  std::string accounts = R"([{"id":"b1","provider":"claude","enabled":true,"usage":{"used_percent":100}}])";
  // A grant on record names another tool there; without `remote` the run still goes to the
  // standard place with the tool's own data folder.
  dir_.write("seats.jsonl", R"({"at":1,"event":"granted","account":"b1","machine":"peer","pool":"p",)"
                            R"("program":"/opt/lw/lanternwick","data_dir":"/srv/lw","ordered_by":"agent"})"
                            "\n");
  std::vector<std::string> sent;
  DispatchLimits limits;
  limits.ssh = [&](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    const std::string& line = args.at(2);
    sent.push_back(line);
    if (line.find("project'\\'' '\\''list") != std::string::npos) {
      return R"({"projects":[{"accounts":[{"id":"b1","provider":"claude"}],"roots":[{"folder":"/b/r","remote":")" +
             remote + R"("}]}]})";
    }
    if (line.find("accounts'\\'' '\\''list") != std::string::npos) return accounts;
    if (line.find("$running $queued") != std::string::npos) return std::string("0 0");
    for (const char* word : {"made", "wrote", "started"}) {
      if (line.find(std::string("echo ") + word) == std::string::npos) continue;
      if (std::string_view(word) == "started") clock_.advance(std::chrono::seconds(40));  // a slow start there
      return std::string(word);
    }
    return Error{"no such command", "ssh_failed"};
  };
  const int64_t now = clock_.unix_now_secs();
  Result<json::Value> busy = run(request(R"(,"target":"peer")"), limits);
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_EQ(member(*busy, "reason"), R"("target_busy")") << json::write_value(*busy);
  EXPECT_EQ(member(*busy, "why"), R"("no_ready_account")");
  EXPECT_EQ(member(*busy, "target"), R"("peer")");
  std::vector<RequestHold> holds = remote_request_holds(dir_.path());
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].machine, "peer");
  EXPECT_EQ(holds[0].count, 1u);
  EXPECT_EQ(holds[0].until, now + 120);

  sent.clear();
  accounts = R"([{"id":"b1","provider":"claude","enabled":true,"usage":{"used_percent":10}}])";
  Result<json::Value> held = run(request(R"(,"target":"peer")"), limits);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(member(*held, "reason"), R"("target_busy")");
  EXPECT_EQ(member(*held, "why"), R"("target_refused")");
  EXPECT_EQ(member(*held, "held_until"), std::to_string(now + 120));
  EXPECT_TRUE(sent.empty());

  clock_.advance(std::chrono::seconds(121));
  Result<json::Value> started = run(request(R"(,"target":"peer","dispatch_id":"board-1")"), limits);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(member(*started, "state"), R"("started")") << json::write_value(*started);
  EXPECT_EQ(member(*started, "target"), R"("peer")");
  const json::Value* id = started->find("launch_id");
  ASSERT_TRUE(id != nullptr && id->is_string());
  std::optional<json::Value> record = read_launch_record(dir_.path(), id->as_string());
  ASSERT_TRUE(record.has_value());
  const json::Value* dispatch = record->find("dispatch");
  ASSERT_NE(dispatch, nullptr) << json::write_value(*record);
  EXPECT_EQ(member(*dispatch, "target"), R"("peer")");
  EXPECT_EQ(member(*dispatch, "queued"), "false");
  EXPECT_EQ(member(*dispatch, "timeout_minutes"), "10");
  // The run's start is when the other machine took it, not when it was asked.
  EXPECT_EQ(member(*record, "launched_at"), std::to_string(clock_.unix_now_secs()));
  EXPECT_TRUE(fs::exists(dir_.path() / "remote-dispatch" / id->as_string() / ".session.json"));
  EXPECT_TRUE(testing::stand_in_runs(dir_.path() / "stand-in-runs").empty());
  EXPECT_EQ(member(*dispatch, "program"), "null");
  EXPECT_EQ(member(*dispatch, "data_dir"), "null");
  ASSERT_FALSE(sent.empty());
  for (const std::string& line : sent) {
    if (line.find("lanternwick") == std::string::npos) continue;  // a shell line of its own
    EXPECT_NE(line.find(kDefaultRemoteProgram), std::string::npos) << line;
    EXPECT_EQ(line.find("/opt/lw"), std::string::npos) << line;
    EXPECT_EQ(line.find("--data-dir"), std::string::npos) << line;
  }
}

// A run the overflow sends to another machine never waits in that machine's queue, even when the
// request asks for it without a target: a machine at its limit refuses it as busy.
TEST_F(DispatchArm, AnOverflowRunDoesNotQueueOnTheMachineItGoesTo) {
  testing::GitHome git(fs::canonical(outside_.path()) / "home");
  git.repository(work_, "https://example.com/o/r.git");
  const std::string remote = parse_git_remote("https://example.com/o/r.git").value();
  dir_.write(kOverflowMachinesFile, R"({"machines":["peer"]})");
  ASSERT_TRUE(save_capacity(dir_.path(), 1, 1, {}, std::nullopt, false).ok());
  std::optional<DiskFloorDecision> held = dispatched_start_admission_step(dir_.path(), std::nullopt, std::nullopt,
                                                                          work_.string(), clock_);
  ASSERT_TRUE(std::holds_alternative<Admitted>(*held));
  DispatchLimits limits;
  limits.ssh = [&](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    const std::string& line = args.at(2);
    auto has = [&line](const char* word) { return line.find(word) != std::string::npos; };
    if (has("$running $queued")) return std::string("2 0");  // at the standard limit of two
    if (has("project") && has("list")) {
      return R"({"projects":[{"accounts":[{"id":"b1","provider":"claude"}],"roots":[{"folder":"/b/r","remote":")" +
             remote + R"("}]}]})";
    }
    if (has("accounts") && has("list")) {
      return std::string(R"([{"id":"b1","provider":"claude","enabled":true,"usage":{"used_percent":10}}])");
    }
    if (has("capacity")) return std::string(R"({"cap":null})");
    return Error{"no such command", "ssh_failed"};
  };
  Result<json::Value> busy = run(request(R"(,"queue_on_busy":true)"), limits);
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_EQ(member(*busy, "reason"), R"("target_busy")") << json::write_value(*busy);
  EXPECT_NE(member(*busy, "detail").find("the limit is 2"), std::string::npos) << json::write_value(*busy);
  EXPECT_FALSE(fs::exists(dir_.path() / "remote-dispatch"));
  forget_overflow_look(dir_.path());
}

// A run handed over a loopback sshd to another data folder's own tool, its service running there:
// both clones reach a local bare repository, in a folder whose name holds a quote, through the
// network address their origin names; the other machine's group holds its worktrees folder and an account, the
// stand-in agent writes its result and ends with 0, and the status read brings both back and
// tidies the worktree away.
TEST_F(DispatchArm, ARunHandedToAnotherMachineOverSshEndsThereAndItsWorktreeGoes) {
  if (!testing::SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  testing::SshdFixture sshd;
  const fs::path outside = fs::canonical(outside_.path());
  auto git = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + (outside / "home").string(), "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                                  "GIT_COMMITTER_EMAIL=t@example.com", "git"};
    argv.insert(argv.end(), words.begin(), words.end());
    const testing::ChildResult r = testing::run_child(argv, {});
    return r.exit_code == 0 ? std::string() : r.out + r.err;
  };
  const fs::path base = outside / "it's here";
  const std::string origin = "file://" + (base / "origin.git").string();
  const fs::path seed = base / "seed";
  const fs::path clone = base / "app";
  fs::create_directories(base / "origin.git");
  fs::create_directories(seed);
  ASSERT_EQ(git({"-C", (base / "origin.git").string(), "init", "-q", "--bare", "-b", "main"}), "");
  ASSERT_EQ(git({"-C", seed.string(), "init", "-q", "-b", "main"}), "");
  ASSERT_EQ(git({"-C", seed.string(), "commit", "-q", "--allow-empty", "-m", "first"}), "");
  ASSERT_EQ(git({"-C", seed.string(), "push", "-q", origin, "main"}), "");
  ASSERT_EQ(git({"clone", "-q", origin, clone.string()}), "");
  ASSERT_EQ(git({"clone", "-q", origin, work_.string()}), "");
  for (const fs::path& checkout : {clone, work_}) {
    ASSERT_EQ(git({"-C", checkout.string(), "remote", "set-url", "origin", "git@github.com:acme/app.git"}), "");
    ASSERT_EQ(git({"-C", checkout.string(), "config", "url." + origin + ".insteadOf", "git@github.com:acme/app.git"}),
              "");
  }

  // The other machine: its own data folder, service and group.
  const fs::path there = outside / "there";
  fs::create_directories(there);
  const std::map<std::string, std::string> env = {{"HOME", (outside / "there-home").string()},
                                                  {"LANTERNWICK_LOG_DIR", (outside / "there-log").string()},
                                                  {"LANTERNWICK_CLAUDE_BASE", fake_->base_url()},
                                                  {"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"}};
  auto tool = [&](std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {testing::kToolPath, "--data-dir", there.string()});
    return testing::run_child(words, env, input);
  };
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const testing::ChildResult added =
      tool({"op", "-"}, R"({"operation":"add","label":"b","provider":"claude","kind":"oauth","pool":"default",)"
                        R"("secret":"{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-oat01-b\",\"refreshToken\":)"
                        R"(\"sk-ant-ort01-b\",\"expiresAt\":4102444800000}}"})");
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const Result<json::Value> account = json::read_strict(added.out);
  ASSERT_TRUE(account.ok() && account->find("id") && account->find("id")->is_string()) << added.out;
  const std::string b = account->find("id")->as_string();
  const fs::path worktrees = sshd.folder() / "home" / "DATA" / "_worktrees";
  fs::create_directories(worktrees);
  const testing::ChildResult saved =
      tool({"op", R"({"operation":"save_project","name":"App","folders":[)" +
                      json::write_value(json::Value::string(clone.string())) + "," +
                      json::write_value(json::Value::string(worktrees.string())) + R"(],"account_ids":[")" + b +
                      R"("]})"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  std::ofstream(there / "stand-in-session") << "result done over there\n";
  testing::ChildProcess service({testing::kToolPath, "--data-dir", there.string(), "serve"}, env);
  while (find_control_owner(there.string()).kind != OwnerLookup::Kind::found) {
    ASSERT_FALSE(service.wait(0ms)) << service.err_so_far();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(find_control_owner(there.string()).kind, OwnerLookup::Kind::found) << service.err_so_far();
  const std::string program = sshd.remote_program("lw-there", testing::kToolPath, env).string();

  testing::ScopedEnv path("PATH", sshd.bin_dir().string() + ":" + testing::kStandInsDir + ":/usr/bin:/bin");
  DispatchLimits limits;
  limits.ssh = ssh_runner(kSshLongLimit);
  Result<json::Value> started = run(request(R"(,"target":"peer","remote":)" +
                                            json::write_value(json::Value::string(program)) +
                                            R"(,"remote_data_dir":)" +
                                            json::write_value(json::Value::string(there.string()))),
                                    limits);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_EQ(member(*started, "state"), R"("started")") << json::write_value(*started);
  const json::Value* id = started->find("launch_id");
  ASSERT_TRUE(id != nullptr && id->is_string());

  json::Value status;
  for (;;) {
    ASSERT_FALSE(service.wait(0ms)) << "the service over there ended: " << service.err_so_far();
    Result<json::Value> read = dispatch_status(dir_.path(), id->as_string(), clock_.unix_now_secs(), clock_, nullptr, limits.ssh);
    ASSERT_TRUE(read.ok()) << read.message();
    status = *read;
    if (member(status, "state") != R"("running")") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(member(status, "state"), R"("exited")") << json::write_value(status);
  EXPECT_EQ(member(status, "exit_code"), "0");
  EXPECT_EQ(member(status, "result"), R"("done over there\n")");
  EXPECT_EQ(member(status, "refused"), "absent");
  EXPECT_EQ(member(status, "worktree"), R"("removed")");
  std::vector<testing::StandInRun> runs = testing::stand_in_runs(there / "stand-in-runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(member(runs[0].run, "cwd"), json::write_value(json::Value::string(
                                            (worktrees / ("dispatch-" + id->as_string())).string())));
  EXPECT_TRUE(testing::stand_in_runs(dir_.path() / "stand-in-runs").empty());
}

// The arm's checks refuse before anything runs: the key vault is never asked.
TEST_F(DispatchArm, BadRequestsAreRefusedBeforeAnythingRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(,"wait":{"queue":true,"priority":12})", "Give the priority as a whole number from 0 to 9."},
      {R"(,"mcp_profile":"boss")", "Unknown MCP profile. Use one of: judge, writer, coder, pm, support, lead."},
      {R"(,"request_id":"not-a-uuid")", dispatch_message::kBadRequest},
      {R"(,"dispatch_id":"a b")", dispatch_message::kBadDispatchId},
      {R"(,"target":"box","wait":{"queue":true})", dispatch_message::kQueueWithTarget},
      {R"(,"target":"box","wait":{})", dispatch_message::kQueueWithTarget},
      {R"(,"target":"box","mcp_profile":"coder")", dispatch_message::kProfileWithTarget},
  };
  for (const auto& [extra, message] : cases) EXPECT_EQ(answer(request(extra)), "error: " + message) << extra;
  // The same request with one word changed: the time limit, the workflow id's digits in upper
  // case, an inbox run sent to another machine.
  const std::pair<std::pair<std::string, std::string>, std::string> changed[] = {
      {{"\"timeout_minutes\":10", "\"timeout_minutes\":1441"}, dispatch_message::kBadTimeLimit},
      {{"\"timeout_minutes\":10", "\"timeout_minutes\":0"}, dispatch_message::kBadTimeLimit},
      {{"abcdef\"", "ABCDEF\""}, workflow_message::kNotWorkflowId},
      {{"\"reason\":\"request\"", "\"reason\":\"inbox\",\"target\":\"box\""}, dispatch_message::kInboxWithTarget},
  };
  for (const auto& [words, message] : changed) {
    std::string text = request();
    text.replace(text.find(words.first), words.first.size(), words.second);
    EXPECT_EQ(answer(text), "error: " + message) << text;
  }
  EXPECT_FALSE(fs::exists(vault_.home() / "workflow-shows"));
}

}  // namespace
}  // namespace lanternwick
