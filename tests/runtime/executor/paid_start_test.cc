// Paid starts through the operation runner: the spend gate against a real "spend.json", a real
// store and a loopback stand-in for OpenRouter's GET /key, with the verdicts read back from the
// event log.
#include "runtime/executor/operation_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/json/json_writer.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/agents/agent_settings.h"
#include "core/limits/spend_file.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/handlers/spend_gate_subject.h"
#include "runtime/state/paid_start_scope.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
constexpr char kKeyPath[] = "/api/v1/key";
constexpr char kReached[] =
    "A spending ceiling is reached, so no paid agent starts. Its question waits in the Lanternwick window.";
constexpr char kUnknown[] =
    "A spending ceiling covers this start and its spend could not be read, so no paid agent starts.";
constexpr char kExhausted[] =
    "This OpenRouter key has less than $0.50 left of its own limit, so no paid agent starts on it.";

FakeAnswer key_numbers(const std::string& data) { return FakeAnswer::json(200, R"({"data":)" + data + "}"); }

class PaidStart : public testing::ProviderStoreTest {
 protected:
  PaidStart() {
    ::setenv("LANTERNWICK_OPENROUTER_BASE", (fake_->base_url() + "/api/v1").c_str(), 1);
    folder_ = fs::canonical(dir_.path()).parent_path() / (dir_.path().filename().string() + "-work");
    fs::create_directories(folder_);
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("team", folder_.string())); }).ok());
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    log_start_ = testing::process_log_text().size();
  }
  ~PaidStart() override {
    ::unsetenv("LANTERNWICK_OPENROUTER_BASE");
    fs::remove_all(folder_);
  }

  void write_spend(const std::string& text) {
    const fs::path path = dir_.write("spend.json", text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The lines this test logged.
  std::string log() { return testing::process_log_text().substr(log_start_); }
  size_t count(const std::string& text) {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  Operation hermes() {
    op::LaunchAgent launch;
    launch.agent = "hermes";
    launch.via = op::AgentVia::openrouter;
    launch.model = "moonshotai/kimi-k2";
    launch.working_directory = folder_.string();
    return Operation(std::move(launch));
  }
  Result<json::Value> run(Operation operation) {
    return runtime_->block_on(run_operation(std::move(operation), state_, TaskContext{}));
  }
  std::string refusal(Operation operation) {
    Result<json::Value> answer = run(std::move(operation));
    return answer.ok() ? "ran" : answer.message();
  }
  void wait_for_requests(size_t n) {
    while (fake_->requests().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  fs::path folder_;
  std::shared_ptr<RuntimeState> state_;
  size_t log_start_ = 0;
};

TEST_F(PaidStart, AnApiKeyAccountUnderACeilingIsRefusedAndTheLockLetGo) {
  Account api = testing::account(1, "default", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(api); }).ok());
  write_spend(R"({"ceilings":[{"scope":{"kind":"machine"},"cents":100,"set_at":1}]})");
  op::Launch launch;
  launch.id = api.id;
  launch.mode = "managed";
  launch.working_directory = folder_.string();
  EXPECT_EQ(refusal(Operation(launch)), kUnknown);
  EXPECT_EQ(count(R"("verdict":"spend_unknown")"), 1u) << log();
  // The next paid start is decided as well: nothing of the first one is held.
  EXPECT_EQ(refusal(Operation(launch)), kUnknown);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PaidStart, AReachedCeilingOpensOneQuestionAndALowKeyIsExhausted) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "team", "sk-or-v1-team", std::nullopt).ok());
  write_spend(R"({"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"usage":9,"usage_daily":6.0})"));
  EXPECT_EQ(refusal(hermes()), kReached);
  SpendFile spend = load_spend_file(dir_.path()).value();
  ASSERT_EQ(spend.questions.size(), 1u);
  EXPECT_EQ(spend.questions[0].scope, ChainScope::machine());
  EXPECT_EQ(spend.questions[0].cents, 500u);
  EXPECT_EQ(spend.questions[0].spent, 6.0);
  EXPECT_EQ(count(R"("action":"reached")"), 1u) << log();
  // `ceilings` lists the gate's question with what doubling the ceiling would allow.
  Result<json::Value> listed = run(Operation(op::Ceilings{}));
  ASSERT_TRUE(listed.ok()) << listed.message();
  const std::string questions = json::write_value(*listed->find("questions"));
  EXPECT_NE(questions.find(R"("cents":500,"double_usd":10.0,)"), std::string::npos) << questions;
  EXPECT_EQ(refusal(hermes()), kReached);
  EXPECT_EQ(load_spend_file(dir_.path())->questions.size(), 1u);
  EXPECT_EQ(count(R"("action":"reached")"), 1u);

  fs::remove(dir_.path() / "spend.json");
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"limit_remaining":0.49})"));
  EXPECT_EQ(refusal(hermes()), kExhausted);
  EXPECT_EQ(count(R"("verdict":"key_exhausted")"), 1u);
}

TEST_F(PaidStart, AFolderThatMovesIsDecidedOnceMoreThenRefused) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer slow = key_numbers(R"({"usage":1,"usage_daily":0.5})");
  slow.hold = held;
  fake_->enqueue("GET", kKeyPath, slow);
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"usage":1,"usage_daily":0.5})"));
  auto start = std::async(std::launch::async, [&] { return refusal(hermes()); });
  wait_for_requests(1);
  // Another client binds a key to the folder's group while the reading is held.
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "team", "sk-or-v1-team", std::nullopt).ok());
  held->open();
  const std::string first = start.get();
  EXPECT_EQ(count(R"("folder_moved":"gated_again")"), 1u) << log();
  EXPECT_EQ(count(R"("folder_moved":"refused")"), 0u);
  // The second decision fit: the start ran past the gate to the launch itself.
  EXPECT_NE(first, kFolderMoved);
  EXPECT_EQ(fake_->requests().size(), 2u);

  // Twice moved: refused.
  const std::shared_ptr<AsyncGate> holds[] = {std::make_shared<AsyncGate>(), std::make_shared<AsyncGate>()};
  for (const auto& hold : holds) {
    FakeAnswer answer = key_numbers(R"({"usage":1})");
    answer.hold = hold;
    fake_->enqueue("GET", kKeyPath, answer);
  }
  auto second = std::async(std::launch::async, [&] { return refusal(hermes()); });
  wait_for_requests(3);
  ASSERT_TRUE(remove_agent_key(*store_, "openrouter", "team").ok());
  holds[0]->open();
  wait_for_requests(4);
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "team", "sk-or-v1-team", std::nullopt).ok());
  holds[1]->open();
  EXPECT_EQ(second.get(), kFolderMoved);
  EXPECT_EQ(count(R"("folder_moved":"gated_again")"), 2u);
  EXPECT_EQ(count(R"("folder_moved":"refused")"), 1u) << log();
}

// A workflow continued on OpenCode passes the runner's gate like any paid start: a folder whose
// key moved while its spend was read is decided once more before the continuation runs.
TEST_F(PaidStart, AContinuationWhoseFolderMovesIsDecidedOnceMore) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer slow = key_numbers(R"({"usage":1,"usage_daily":0.5})");
  slow.hold = held;
  fake_->enqueue("GET", kKeyPath, slow);
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"usage":1,"usage_daily":0.5})"));
  op::Continue next;
  next.workflow_id = "wf_0123456789abcdef";
  next.id = "opencode";
  next.mode = "isolated";
  next.working_directory = folder_.string();
  auto start = std::async(std::launch::async, [&] { return refusal(Operation(next)); });
  wait_for_requests(1);
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "team", "sk-or-v1-team", std::nullopt).ok());
  held->open();
  EXPECT_NE(start.get(), kFolderMoved);
  EXPECT_EQ(count(R"("folder_moved":"gated_again")"), 1u) << log();
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// The runner's question about a continuation: its target, chosen when none is named, and the
// target's own checks.
TEST_F(PaidStart, AContinuationSpendsOnItsTarget) {
  const Account oauth = testing::account(2, "team");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(oauth); }).ok());
  AgentSettings settings;
  settings.default_agent = "hermes";
  ASSERT_TRUE(write_agent_settings(dir_.path().string(), settings).ok());
  auto continuation = [&](std::string id, std::string workflow = "wf_0123456789abcdef") {
    op::Continue next;
    next.workflow_id = std::move(workflow);
    next.id = std::move(id);
    next.mode = "isolated";
    next.working_directory = folder_.string();
    return Operation(std::move(next));
  };
  Operation chosen = continuation("");
  auto subject = spend_gate_subject(*state_, chosen);
  ASSERT_TRUE(subject.ok() && *subject) << (subject.ok() ? "none" : subject.message());
  EXPECT_EQ(chosen.get<op::Continue>()->id, "hermes");
  EXPECT_EQ((*subject)->workflow, "wf_0123456789abcdef");
  EXPECT_FALSE((*subject)->api_key_account);
  EXPECT_EQ((*subject)->folder, fs::canonical(folder_).string());

  Operation subscription = continuation(oauth.id);
  subject = spend_gate_subject(*state_, subscription);
  ASSERT_TRUE(subject.ok());
  EXPECT_FALSE(*subject);
  Operation malformed = continuation("opencode", "wf_12");
  subject = spend_gate_subject(*state_, malformed);
  ASSERT_FALSE(subject.ok());
  EXPECT_EQ(subject.message(), "Not a workflow id: it looks like wf_ and 16 hex digits.");
}

TEST_F(PaidStart, AWorkflowPassThatMovedLeavesNoBaseline) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"usage":2})"));
  // A pass decided on the computer's key, whose folder's group got its own key since.
  TimeBudget budget(kPaidStartBudget);
  SpendOutcome outcome = runtime_->block_on(decide_paid_start(budget, store_, dir_.path(), folder_.string(),
                                                              std::string("wf_0123456789abcdef"), PaidKind::agent, {}));
  ASSERT_TRUE(std::holds_alternative<PaidStartPass>(outcome));
  const PaidStartPass pass = std::get<PaidStartPass>(outcome);
  ASSERT_TRUE(pass.baseline);
  EXPECT_EQ(load_spend_file(dir_.path())->baselines.size(), 1u);
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", "team", "sk-or-v1-team", std::nullopt).ok());
  // A store-changing run inside that pass's scope re-checks it and refuses without deciding again.
  TaskContext context = with_paid_start_scope({}, pass);
  op::Select select;
  Result<json::Value> answer = runtime_->block_on(run_operation(Operation(select), state_, context));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), kFolderMoved);
  EXPECT_TRUE(load_spend_file(dir_.path())->baselines.empty());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(PaidStart, AHandOverKeepsToSubscriptionsOnlyAndToTheKeyItWasOfferedOn) {
  using Steady = std::chrono::steady_clock;
  auto gate = [&](HandoverSpend offer, PaidKind paid, TaskContext context = {},
                  std::optional<Steady::time_point> deadline = std::nullopt) {
    std::optional<std::string> refused = runtime_->block_on(handover_gate(
        deadline.value_or(Steady::now() + kPaidStartBudget), store_, dir_.path(), std::move(offer), paid, context));
    return refused.value_or("go on");
  };
  const FolderKey team{FolderKey::Kind::group, "team"};
  const FolderKey machine{FolderKey::Kind::machine, {}};
  const std::string first = "wf_0123456789abcdef", second = "wf_1123456789abcdef";
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  fake_->set_fallback("GET", kKeyPath, key_numbers(R"({"usage":2,"usage_daily":1})"));

  // Offered on the computer's key, which still serves the folder: it goes on, its baseline kept.
  EXPECT_EQ(gate({folder_.string(), first, machine}, PaidKind::agent), "go on");
  EXPECT_EQ(load_spend_file(dir_.path())->baselines.size(), 1u);
  // Offered on the group's key while the folder takes the computer's: moved, and the baseline this
  // verdict recorded is withdrawn.
  EXPECT_EQ(gate({folder_.string(), second, team}, PaidKind::agent), kFolderMoved);
  ASSERT_EQ(load_spend_file(dir_.path())->baselines.size(), 1u);
  EXPECT_EQ(load_spend_file(dir_.path())->baselines[0].workflow, first);
  EXPECT_EQ(count(R"("folder_moved":"refused")"), 1u) << log();
  // A start on a paid key is not compared with the offer's key.
  EXPECT_EQ(gate({folder_.string(), std::nullopt, team}, PaidKind::key), "go on");

  // A deadline already past waits for no reading: under a machine ceiling the spend is unknown.
  write_spend(R"({"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer slow = key_numbers(R"({"usage":2,"usage_daily":0})");
  slow.hold = held;
  fake_->enqueue("GET", kKeyPath, slow);
  EXPECT_EQ(gate({folder_.string(), std::nullopt, std::nullopt}, PaidKind::agent, {}, Steady::now()), kUnknown);
  held->open();

  // A subscriptions-only group refuses before anything else, inside a paid-start scope too.
  ASSERT_TRUE(change([&](Snapshot& s) { s.subscriptions_only = {"team"}; }).ok());
  const size_t verdicts = count(R"("verdict":)");
  const TaskContext scope = with_paid_start_scope({}, PaidStartPass{folder_.string(), std::nullopt, machine});
  EXPECT_EQ(gate({(folder_ / "deep" / "er").string(), std::nullopt, team}, PaidKind::agent, scope),
            kSubscriptionsOnlyRefusal);
  EXPECT_EQ(count(R"("refused":"handover_gate")"), 1u) << log();
  // Otherwise a paid-start scope goes on without a verdict.
  ASSERT_TRUE(change([&](Snapshot& s) { s.subscriptions_only.clear(); }).ok());
  EXPECT_EQ(gate({folder_.string(), std::nullopt, team}, PaidKind::agent, scope), "go on");
  // So does a scope without a pass (a start its caller judged unpaid), for the timed gate too,
  // although the machine ceiling would refuse a verdict.
  const TaskContext unpaid = with_unpaid_start_scope({});
  EXPECT_EQ(gate({folder_.string(), std::nullopt, team}, PaidKind::key, unpaid), "go on");
  EXPECT_EQ(runtime_->block_on(
                spend_gate_timer(store_, dir_.path(), folder_.string(), std::nullopt, PaidKind::key, unpaid)),
            std::nullopt);
  EXPECT_EQ(count(R"("verdict":)"), verdicts);
}

// Without the running service the proxy route fails at once, before the folder is checked or the
// gate is asked, even where the group's selected account spends.
TEST_F(PaidStart, AProxyLaunchWithoutTheServiceAsksForItFirst) {
  Account api = testing::account(1, "team", Provider::claude, AccountKind::api_key);
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts.push_back(api);
                s.routes["claude:team"] = api.id;
              }).ok());
  op::LaunchAgent launch;
  launch.agent = "claude-code";
  launch.via = op::AgentVia::proxy;
  launch.pool = "team";
  launch.working_directory = "relative/work";
  Result<json::Value> answer =
      runtime_->block_on(execute_operation(Operation(std::move(launch)), store_, dir_.path(), nullptr));
  EXPECT_EQ(answer.ok() ? "ran" : answer.message(), "Start the desktop app or 'lanternwick serve' before login or launch.");
}

TEST(SpendGateSubject, WhichStartsSpend) {
  testing::TempDir dir;
  ManualClock clock(1'700'000'000);
  auto store = open_account_store(dir.path(), std::make_shared<MemoryCredentialStorage>(), clock).value();
  const Account api = testing::account(1, "default", Provider::claude, AccountKind::api_key);
  const Account oauth = testing::account(2, "default");
  {
    auto guard = lock_store_writes(*store).value();
    Snapshot copy = clone_snapshot(guard.committed());
    copy.accounts = {api, oauth};
    ASSERT_TRUE(commit_snapshot(guard, std::move(copy)).ok());
  }
  const fs::path work = dir.path().parent_path();
  auto launch = [&](std::string id, std::string folder, std::vector<std::string> args = {}, bool in_place = false) {
    op::Launch l;
    l.id = std::move(id);
    l.mode = "managed";
    l.working_directory = std::move(folder);
    l.args = std::move(args);
    l.in_place = in_place;
    return Operation(std::move(l));
  };
  auto via = [&](op::AgentVia v, std::string pool) {
    op::LaunchAgent a;
    a.agent = "goose";
    a.via = v;
    a.pool = std::move(pool);
    a.working_directory = work.string();
    return Operation(std::move(a));
  };
  struct Case {
    const char* name;
    Operation operation;
    std::string expected;  // "none", "agent", "key" or the refusal
  } cases[] = {
      {"hermes", launch("hermes", work.string()), "agent"},
      {"an API-key account", launch(api.id, work.string()), "key"},
      {"a subscription", launch(oauth.id, work.string()), "none"},
      {"arguments not in place", launch("hermes", work.string(), {"-v"}), "none"},
      {"arguments in place", launch("hermes", work.string(), {"-v"}, true), "agent"},
      {"a missing folder", launch("hermes", (work / "missing-folder").string()), "Choose an existing project folder."},
      {"a relative folder", launch("opencode", "work"), "Choose an absolute project folder."},
      {"the OpenRouter key", via(op::AgentVia::openrouter, ""), "agent"},
      {"a pool without a selection", via(op::AgentVia::proxy, "default"), "none"},
      {"an Anthropic key", via(op::AgentVia::anthropic, ""), "none"},
      {"any other operation", Operation(op::Status{}), "none"},
  };
  for (const Case& c : cases) {
    Result<std::optional<SpendGateSubject>> subject = spend_gate_subject(*store, dir.path(), c.operation);
    std::string got = !subject.ok() ? subject.message()
                      : !*subject   ? "none"
                                    : ((*subject)->api_key_account ? "key" : "agent");
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The selected API-key account of a pool makes a proxy start spend.
  {
    auto guard = lock_store_writes(*store).value();
    Snapshot copy = clone_snapshot(guard.committed());
    copy.routes["claude:default"] = api.id;
    ASSERT_TRUE(commit_snapshot(guard, std::move(copy)).ok());
  }
  auto subject = spend_gate_subject(*store, dir.path(), via(op::AgentVia::proxy, "default"));
  ASSERT_TRUE(subject.ok() && *subject);
  EXPECT_TRUE((*subject)->api_key_account);
}

}  // namespace
}  // namespace lanternwick
