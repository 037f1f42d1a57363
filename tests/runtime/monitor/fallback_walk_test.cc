// The fallback walk against real parts: the stand-in key vault lists the open workflows and shows
// their records, a real store and data folder hold the accounts, groups, chains, limits and spend
// file, the steps run through the operation runner, and what the walk did is read back from its
// records, the spend file, the store's history and the process's event log.
#include "runtime/monitor/fallback_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/accounts/agent_keys.h"
#include "core/limits/fallback_walk_records.h"
#include "core/limits/spend_file.h"
#include "core/limits/limit_evidence.h"
#include "runtime/executor/operation_runner.h"
#include "runtime/monitor/handovers_step.h"
#include "runtime/state/runtime_sets.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/brindlepost_stand_in.h"
#include "tests/support/build_paths.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::id;

std::string workflow_id(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "wf_%016x", n);
  return text;
}

class FallbackChainWalk : public testing::ProviderStoreTest {
 protected:
  FallbackChainWalk() : vault_(outside_.path()) {
    repo_ = fs::canonical(outside_.path()) / "work" / "repo";
    fs::create_directories(repo_);
    now_ = clock_.unix_now_secs();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
    state_->set_nested_runner(&run_operation);
    Account a = testing::account(1, "team");
    Account b = testing::account(2, "team");
    b.usage = Usage{{}, 10, now_, std::nullopt, "claude_oauth"};
    const Status stored = change([&](Snapshot& s) {
      s.accounts = {a, b};
      s.projects = {testing::group("team", (fs::canonical(outside_.path()) / "work").string())};
    });
    EXPECT_TRUE(stored.ok()) << stored.message();
    const std::string evidence = R"({"version":1,"limited":{")" + id(1) +
                                 R"(":{"event_id":"managed:a:1","source":"managed","observed_at":)" +
                                 std::to_string(now_ - 10) + R"(,"kind":"unknown","until":)" +
                                 std::to_string(now_ + 3600) + R"(,"confidence":"attributed"}},"sessions":{}})";
    fs::permissions(dir_.write("limit-evidence.json", evidence), fs::perms::owner_read | fs::perms::owner_write);
    install_limit_evidence(state_->limit_evidence(), dir_.path(), now_);
    log_start_ = testing::process_log_text().size();
  }

  void chain(ChainScope scope, std::vector<std::string> agents) {
    std::vector<Executor> executors;
    for (std::string& agent : agents) executors.push_back(Executor{std::move(agent)});
    ASSERT_TRUE(change([&](Snapshot& s) { s.chains.push_back(Chain{scope, std::move(executors), 1}); }).ok());
  }
  // Lists the workflows stuck on account 1 whose checkpoints name `checkout`.
  void stuck(std::vector<std::string> workflows, const std::string& artifacts = "") {
    std::string list;
    for (const std::string& w : workflows) {
      if (!list.empty()) list += ",";
      list += R"({"workflowId":")" + w + R"(","lease":{"executor":{"provider":"claude","accountRef":")" + id(1) +
              R"("}}})";
      vault_.set("workflow-" + w + ".json",
                 R"({"checkpoint":{"body":{"artifacts":)" +
                     (artifacts.empty() ? R"([{"kind":"git","path":")" + repo_.string() + R"("}])" : artifacts) +
                     "}}}");
    }
    vault_.set("workflows.json", R"({"workflows":[)" + list + "]}");
  }
  void walk(int64_t at, std::string program = "", bool handovers_open = false) {
    FallbackWalkInputs inputs;
    inputs.now = at;
    inputs.handovers_open = handovers_open;
    inputs.program = program.empty() ? vault_.program() : program;
    inputs.read_limit = std::chrono::seconds(1);
    runtime_->block_on(walk_fallback_chain(state_, std::move(inputs)));
  }
  std::string log() { return testing::process_log_text().substr(log_start_); }
  size_t count(const std::string& text) {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::string shows() { return testing::TempDir::read(vault_.home() / "workflow-shows"); }
  std::string walks_file() { return testing::TempDir::read(dir_ / kFallbackWalksFile); }

  testing::TempDir outside_;
  testing::ScopedEnv home_{"HOME", (outside_ / "person").string()};
  testing::ScopedEnv path_{"PATH", std::string(testing::kStandInsDir) + ":" +
                                       fs::path(testing::kToolPath).parent_path().string() + ":/usr/bin:/bin"};
  testing::BrindlepostStandIn vault_;
  fs::path repo_;
  int64_t now_ = 0;
  std::shared_ptr<RuntimeState> state_;
  size_t log_start_ = 0;
};

TEST_F(FallbackChainWalk, HandsAStuckWorkflowToItsChainAndRecordsTheRefusal) {
  const std::string w = workflow_id(1);
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({w});
  walk(now_);
  EXPECT_EQ(walks_file(), R"({"at":)" + std::to_string(now_) +
                              R"(,"event":"runner-exhausted","basis":"host-order","workflow":")" + w +
                              R"(","unattended":true,"passed_over":[{"agent":"claude-code","runner_kind":"claude-code",)"
                              R"("probe":"refused","detail":"offer_refused"}]})"
                              "\n");
  const SpendFile spend = load_spend_file(dir_.path()).value();
  ASSERT_TRUE(spend.last_handover);
  EXPECT_EQ(json::write_value(last_handover_value(*spend.last_handover)),
            R"({"at":)" + std::to_string(now_) + R"(,"outcome":"every_step_refused","skipped":[],"workflow":")" + w +
                R"("})");
  const Event last = current().events.back();
  EXPECT_EQ(last.action, "fallback");
  EXPECT_EQ(last.detail, "failed");
  EXPECT_EQ(last.account_id, std::nullopt);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"every_step_refused")"), 1u) << log();

  Result<json::Value> listed = runtime_->block_on(run_operation(Operation(op::Chains{}), state_, TaskContext{}));
  ASSERT_TRUE(listed.ok()) << listed.message();
  const json::Value* walks = listed->find("walks");
  ASSERT_TRUE(walks && walks->is_array() && walks->items().size() == 1u);
  // The answer shows the journal's record with its keys in ascending order.
  EXPECT_EQ(json::write_value(walks->items()[0]),
            R"({"at":)" + std::to_string(now_) + R"(,"basis":"host-order","event":"runner-exhausted",)" +
                R"("passed_over":[{"agent":"claude-code","detail":"offer_refused","probe":"refused",)" +
                R"("runner_kind":"claude-code"}],"unattended":true,"workflow":")" + w + R"("})");

  // Walked once, the workflow is left alone for 900 seconds.
  walk(now_ + 60);
  walk(now_ + 899);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 1u);
  EXPECT_EQ(shows(), w + "\n");
  walk(now_ + 1200);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 2u);
}

TEST_F(FallbackChainWalk, PassesOverRefusedAndCappedExecutorsBeforeRunningOne) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-machine", std::nullopt).ok());
  testing::ScopedEnv openrouter("LANTERNWICK_OPENROUTER_BASE", fake_->base_url() + "/api/v1");
  fake_->set_fallback("GET", "/api/v1/key", FakeAnswer::json(200, R"({"data":{"usage":9,"usage_daily":6.0}})"));
  fs::permissions(dir_.write("spend.json", R"({"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})"),
                  fs::perms::owner_read | fs::perms::owner_write);
  chain(ChainScope::project("team"), {"cursor-cli", "hermes", "claude-code"});
  stuck({workflow_id(2)});
  walk(now_);
  const std::vector<lanternwick::FallbackWalk> walks = read_fallback_walks(dir_.path(), 20);
  ASSERT_EQ(walks.size(), 1u);
  const std::vector<PassedStep> expected = {
      {"cursor-cli", "cursor-agent", "not-admitted", "agent_not_automatic_yet"},
      {"hermes", "hermes", "refused", "ceiling_reached"},
      {"claude-code", "claude-code", "refused", "offer_refused"}};
  EXPECT_EQ(walks[0].passed_over, expected);
  const SpendFile spend = load_spend_file(dir_.path()).value();
  ASSERT_TRUE(spend.last_handover);
  EXPECT_EQ(json::write_value(last_handover_value(*spend.last_handover)),
            R"({"at":)" + std::to_string(now_) +
                R"(,"outcome":"every_step_refused","skipped":[{"agent":"cursor-cli","reason":"agent_not_automatic_yet"},)"
                R"({"agent":"hermes","reason":"ceiling_reached"}],"workflow":")" +
                workflow_id(2) + R"("})");
  EXPECT_EQ(count(R"("event":"spend_gate","verdict":"ceiling_reached")"), 1u) << log();
}

TEST_F(FallbackChainWalk, KeepsTokenSpendingStepsOutOfASubscriptionsOnlyGroup) {
  ASSERT_TRUE(change([](Snapshot& s) { s.subscriptions_only = {"team"}; }).ok());
  chain(ChainScope::project("team"), {"hermes", "claude-code"});
  stuck({workflow_id(3)});
  walk(now_);
  EXPECT_EQ(count(R"("count":1,"event":"subscriptions_only","refused":"fallback_step")"), 1u) << log();
  ASSERT_EQ(read_fallback_walks(dir_.path(), 20).size(), 1u);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20)[0].passed_over[0].detail, "subscriptions_only");
}

TEST_F(FallbackChainWalk, AnUnreadableVaultDefersTheNextWalkFiveMinutes) {
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(4)});
  const std::string absent = (outside_ / "absent").string();
  walk(now_, absent);
  walk(now_ + 299, absent);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 1u) << log();
  walk(now_ + 300, absent);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 2u) << log();

  // A vault that hangs, refuses or answers no JSON is as unreadable.
  int64_t at = now_ + 600;
  for (const char* mode : {"hang", "exit1", "nonjson"}) {
    vault_.set("list-mode", mode);
    walk(at);
    at += 300;
  }
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 5u) << log();
  EXPECT_FALSE(fs::exists(dir_ / kFallbackWalksFile));
}

TEST_F(FallbackChainWalk, NeverStartsInAFolderTheCheckpointCannotVouchFor) {
  chain(ChainScope::project("team"), {"claude-code"});
  fs::create_directories(dir_ / "homes" / id(2));
  const struct {
    std::string artifacts;
    std::string outcome;
  } cases[] = {
      {R"([{"kind":"git","path":")" + (dir_ / "homes" / id(2)).string() + R"("}])", "no_checkout"},
      {R"([{"kind":"git","path":"work/repo"}])", "no_checkout"},
      {R"([{"kind":"other","ref":"board-request:1"},{"kind":"git","path":")" + repo_.string() + R"("}])",
       "orvane_request"},
  };
  int n = 10;
  for (const auto& c : cases) {
    stuck({workflow_id(n)}, c.artifacts);
    walk(now_ + 60 * n);
    const size_t expected = c.outcome == "no_checkout" ? static_cast<size_t>(n - 9) : 1u;
    EXPECT_EQ(count(R"("event":"fallback","outcome":")" + c.outcome + "\""), expected) << c.artifacts << log();
    ++n;
  }
  EXPECT_FALSE(fs::exists(dir_ / kFallbackWalksFile));
  EXPECT_EQ(count(R"("event":"fallback","outcome":"every_step_refused")"), 0u);
}

TEST_F(FallbackChainWalk, AGroupWithoutAChainIsTriedAtEveryWalk) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects.push_back(testing::group("side", (outside_ / "elsewhere").string()));
              }).ok());
  chain(ChainScope::project("side"), {"claude-code"});
  stuck({workflow_id(5)});
  walk(now_);
  walk(now_ + 60);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"no_chain")"), 2u) << log();
  EXPECT_FALSE(fs::exists(dir_ / kFallbackWalksFile));

  // With no chain scoped to any group, the workflow is passed over without a word.
  ASSERT_TRUE(change([](Snapshot& s) { s.chains = {Chain{ChainScope::workflow(workflow_id(9)), {Executor{"codex"}}, 1}}; }).ok());
  walk(now_ + 120);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"no_chain")"), 2u) << log();
  EXPECT_EQ(shows(), workflow_id(5) + "\n" + workflow_id(5) + "\n");
}

TEST_F(FallbackChainWalk, WalksAtMostFourWorkflowsInListOrder) {
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(26), workflow_id(21), workflow_id(25), workflow_id(22), workflow_id(24), workflow_id(23)});
  walk(now_);
  const std::vector<lanternwick::FallbackWalk> walks = read_fallback_walks(dir_.path(), 20);
  ASSERT_EQ(walks.size(), 4u);
  const std::string order[] = {workflow_id(26), workflow_id(21), workflow_id(25), workflow_id(22)};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(walks[i].workflow, order[i]);
  // The other two are walked next time.
  walk(now_ + 60);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 6u);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).back().workflow, workflow_id(23));
}

TEST_F(FallbackChainWalk, RunsInPlaceWithoutTheDiskFloorWhileHandOversAreOpen) {
  fs::permissions(dir_.write("disk.json", R"({"floor_gb":1000000})"), fs::perms::owner_read | fs::perms::owner_write);
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(7), workflow_id(8)});
  walk(now_, "", true);
  EXPECT_EQ(count(R"("event":"disk_floor")"), 0u) << log();
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 2u);
  stuck({workflow_id(9)});
  walk(now_ + 60);
  EXPECT_EQ(count(R"("event":"disk_floor","outcome":"refused","start":"interactive")"), 1u) << log();
  // Below the floor the step still runs (in place), and is refused like any other.
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).back().passed_over.back().detail, "offer_refused");
}

TEST_F(FallbackChainWalk, WaitsForThePaidStartLock) {
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(12)});
  std::optional<AsyncMutex::Guard> held = state_->paid_start_lock().try_lock();
  ASSERT_TRUE(held);
  std::thread walker([&] { walk(now_); });
  while (shows().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (state_->paid_start_lock().waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir_ / kFallbackWalksFile));
  held.reset();
  walker.join();
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 1u);
}

TEST_F(FallbackChainWalk, TakesAKimiCodeAccountOnlyWhenKimiCodeCanStartOnItHere) {
  const std::string kimi = "0f1e2d3c-4b5a-4968-8776-655443322110";
  state_->kimi_usage().lock()->peak_used_percent[kimi] = 20;
  chain(ChainScope::project("team"), {"kimi-code"});
  const std::string installed = std::string(testing::kStandInsDir) + ":/usr/bin:/bin";
  const std::string sign_in_name = "kimi/" + kimi + "/credentials/kimi-code-env-1.json";
  const fs::path sign_in = dir_ / sign_in_name;
  const struct {
    std::string path;
    bool lent;
    bool signed_in;
    std::string detail;
  } cases[] = {
      {"/usr/bin:/bin", false, true, "no_usable_account"},  // Kimi Code is not installed
      {installed, true, true, "no_usable_account"},         // the account works on another machine
      {installed, false, false, "no_usable_account"},       // the account is signed out
      {installed, false, true, "offer_refused"},            // tried, and the stand-in takes no hand-off
  };
  int n = 40;
  for (const auto& c : cases) {
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.kimi_accounts = {KimiAccount{kimi, "Kimi", "global", now_}};
                  if (c.lent) s.kimi_accounts[0].moved = KimiMoved{"peer", std::nullopt, std::nullopt, std::nullopt, now_};
                }).ok());
    fs::remove(sign_in);
    if (c.signed_in) dir_.write(sign_in_name, "{}");
    testing::ScopedEnv path("PATH", c.path);
    stuck({workflow_id(n)});
    walk(now_ + 60 * (n - 40));
    const std::vector<lanternwick::FallbackWalk> walks = read_fallback_walks(dir_.path(), 20);
    ASSERT_EQ(walks.size(), static_cast<size_t>(n - 39)) << log();
    ASSERT_EQ(walks.back().passed_over.size(), 1u) << c.path;
    EXPECT_EQ(walks.back().passed_over[0].detail, c.detail) << c.path << " lent " << c.lent << log();
    ++n;
  }
}

// Without the vault's program the pass still walks: the list cannot be read, which is logged, and
// the next walk waits five minutes.
TEST_F(FallbackChainWalk, APassWithoutTheVaultsProgramFindsItUnreadable) {
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(13)});
  testing::ScopedEnv no_vault("LANTERNWICK_BRINDLEPOST_BIN", (outside_ / "absent").string());
  const auto pass = [&](int64_t at) {
    MonitorState monitor;
    MonitorStop stop(false);
    PassContext context{monitor, *state_, true, static_cast<uint64_t>(at), stop, nullptr, nullptr};
    runtime_->block_on(handovers_step(context));
  };
  pass(now_);
  pass(now_ + 299);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 1u) << log();
  pass(now_ + 300);
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 2u) << log();
}

// A Kimi Code account the usage book holds at its limit counts as limited, whether or not it is
// still saved, so the walk reads the vault.
TEST_F(FallbackChainWalk, AKimiCodeHoldIsALimitEvenForAnAccountNoLongerSaved) {
  chain(ChainScope::project("team"), {"claude-code"});
  install_limit_evidence(state_->limit_evidence(), outside_.path(), now_);
  state_->kimi_usage().lock()->held_until["0f1e2d3c-4b5a-4968-8776-655443322110"] = now_ + 3600;
  walk(now_, (outside_ / "absent").string());
  EXPECT_EQ(count(R"("event":"fallback","outcome":"engine_unreadable")"), 1u) << log();
}

TEST_F(FallbackChainWalk, DoesNothingWhileNobodyIsLimited) {
  chain(ChainScope::project("team"), {"claude-code"});
  stuck({workflow_id(6)});
  install_limit_evidence(state_->limit_evidence(), outside_.path(), now_);
  ASSERT_TRUE(locked_text_set_a(state_->limit_evidence().limited, now_).empty());
  walk(now_);
  EXPECT_FALSE(fs::exists(vault_.home() / "argv-log"));
  // Limited again, the walk runs at once: the idle pass did not touch the gate.
  install_limit_evidence(state_->limit_evidence(), dir_.path(), now_);
  walk(now_ + 1);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 1u);
}

}  // namespace
}  // namespace lanternwick
