// The monitor's balancing step against a real store, "balancing.json" and the request
// statistics, with the pass's clock given.
#include "runtime/monitor/balancing_step.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/credential_renewal.h"
#include "core/accounts/store_accounts.h"
#include "core/balancing/balancing_journal.h"
#include "runtime/executor/executor.h"
#include "runtime/monitor/limit_evidence_step.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class BalancingStep : public testing::ProviderStoreTest {
 protected:
  BalancingStep() {
    EXPECT_TRUE(change([&](Snapshot& s) {
                  s.projects = {testing::group("a", "/work/a")};
                  s.accounts = {testing::account(1, "a")};
                }).ok());
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  void write(const std::string& text) {
    const fs::path path = dir_.write("balancing.json", text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string file() { return testing::TempDir::read(dir_.path() / "balancing.json"); }
  void step(int64_t now) { runtime_->block_on(balancing_step(*state_, now)); }
  int64_t report_at() {
    auto report = state_->balancing().last_report();
    int64_t at = -1;
    if (report) report->find("at")->get_i64(at);
    return at;
  }
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(BalancingStep, DropsGoneGroupsAndRunsAtMostEveryFifteenMinutes) {
  write(R"({"groups":["a","x"],"critical":["x"]})");
  const int64_t t0 = 1'700'000'000;
  step(t0);
  EXPECT_EQ(file(), R"({"groups":["a"],"all_new":false,"seen":["default","a"]})");
  EXPECT_EQ(report_at(), t0);
  step(t0 + 30);
  EXPECT_EQ(report_at(), t0);
  // A request newer than the last step opens the gate after a minute, not before.
  store_balance_slot(*state_, t0 + 40);
  step(t0 + 50);
  EXPECT_EQ(report_at(), t0);
  step(t0 + 60);
  EXPECT_EQ(report_at(), t0 + 60);
  step(t0 + 60 + 899);
  EXPECT_EQ(report_at(), t0 + 60);
  step(t0 + 60 + 900);
  EXPECT_EQ(report_at(), t0 + 960);
}

TEST_F(BalancingStep, ExhaustedFailoversLetTheStepRunAgainAMinuteAfterItsLastRun) {
  write(R"({"groups":["a"]})");
  const int64_t t0 = 1'700'000'000;
  install_limit_evidence(state_->limit_evidence(), dir_.path(), t0);
  step(t0);
  ASSERT_EQ(report_at(), t0);
  // The proxy found every account of a group exhausted; the limit evidence passes that on.
  store_->side().rotation_counters.change([](RotationCounters& c) { c.exhausted = 1; });
  read_limit_evidence(*state_, nullptr, t0 + 20);
  step(t0 + 59);
  EXPECT_EQ(report_at(), t0);
  step(t0 + 60);
  EXPECT_EQ(report_at(), t0 + 60);
}

TEST_F(BalancingStep, ProxiedRequestsFillTheReport) {
  write(R"({"groups":["a"]})");
  const int64_t now = 1'700'000'000;
  for (int i = 0; i < 7; ++i) {
    state_->pending_tallies()->record(
        {.at = now - 60, .account = testing::id(1), .pool = "a", .client = "claude-code", .folder = "", .session = ""},
        {.status = 200});
  }
  step(now);
  auto report = state_->balancing().last_report();
  ASSERT_TRUE(report);
  const auto& groups = report->find("groups")->items();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].find("pool")->as_string(), "a");
  EXPECT_EQ(groups[0].find("provider")->as_string(), "claude");
  EXPECT_EQ(json::write_value(*groups[0].find("figures")->find("requests_6h")), "7");
}

// An account signed in again after its refused sign-in was listed has room in the next step,
// though no refusal changed since that list.
TEST_F(BalancingStep, AnAccountSignedInAgainCountsAsHavingRoom) {
  write(R"({"groups":["a"]})");
  const int64_t now = 1'700'000'000;
  SaveAccountRequest request;
  request.label = "A";
  request.provider = Provider::claude;
  request.pool = "a";
  request.credential = testing::oauth("a1", "r1", now + 3600);
  auto saved = save_account(*store_, request);
  ASSERT_TRUE(saved.ok()) << saved.message();
  const std::string id = saved->id;
  ASSERT_TRUE(change([&](Snapshot& s) {
                std::erase_if(s.accounts, [&](const Account& a) { return a.id != id; });
                s.accounts[0].usage = Usage{{UsageWindow{"five_hour", 20, now + 7'200},
                                             UsageWindow{"seven_day", 30, now + 86'400}},
                                            30, now - 60, std::nullopt, "claude_oauth"};
                s.accounts[0].usage_health = UsageHealth{"ok", now - 60, now + 240};
              }).ok());
  state_->seen_credentials()->mark_sign_in_ended(id, request.credential);
  ASSERT_EQ(state_->seen_credentials()->collect_ended_sign_ins(*store_), std::vector<std::string>{id});
  ASSERT_TRUE(update_account_credential(*store_, Provider::claude, "r1", testing::oauth("a2", "r2", now + 3600)).ok());

  step(now);
  auto report = state_->balancing().last_report();
  ASSERT_TRUE(report);
  const auto& groups = report->find("groups")->items();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(json::write_value(*groups[0].find("room")), "1");
}

TEST_F(BalancingStep, ASettingsChangeWhilePlanningIsKept) {
  write(R"({"groups":["a","x"]})");
  // The cache already holds what an operation saved after the step read the file.
  auto before = state_->balancing().read(dir_.path());
  ASSERT_TRUE(before.ok());
  const int64_t now = 1'700'000'000;
  StepGuard held = runtime_->block_on(state_->step_lock().acquire("balance"));
  std::thread pass([&] { step(now); });
  while (state_->step_lock().waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  BalancingSettings changed = *before;
  changed.backup = {"a"};
  ASSERT_TRUE(save_balancing_settings(dir_.path(), changed).ok());
  state_->balancing().replace(changed);
  { StepGuard release = std::move(held); }
  pass.join();
  EXPECT_EQ(file(), R"({"groups":["a","x"],"all_new":false,"backup":["a"]})");
  EXPECT_EQ(state_->balancing().read(dir_.path())->backup, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(state_->balancing().last_report());
}

// The feed end to end: turned on for a group in use, the next planning stage (a minute after the
// request, not fifteen) lends it a personal account; turned off, the loan goes back at once.
TEST_F(BalancingStep, TheFeedLendsAPersonalAccountToAFedGroupInUseAndGivesItBackWhenTurnedOff) {
  const int64_t t0 = 1'700'000'000;
  Account personal = testing::account(1, "default");
  personal.usage = Usage{{UsageWindow{"five_hour", 20, t0 + 7'200}, UsageWindow{"seven_day", 30, t0 + 86'400}},
                         30, t0 + 60, std::nullopt, "claude_oauth"};
  personal.usage_health = UsageHealth{"ok", t0 + 60, t0 + 360};
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("team", "/work/team")};
                s.accounts = {personal, testing::account(2, "team")};
              }).ok());
  auto run = [&](const std::string& text) {
    Result<Operation> operation = parse_operation(text);
    EXPECT_TRUE(operation.ok()) << text;
    Result<json::Value> answer =
        runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), state_, TaskContext{}));
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() ? *answer : json::Value();
  };
  auto team_shares = [&] { return current().projects[0].shared_accounts; };
  step(t0);  // nothing to balance yet; the gate still counts the run
  clock_.set_unix_secs(t0 + 10);
  run(R"({"operation":"feed","pool":"team","on":true})");
  for (int i = 0; i < 3; ++i) {
    state_->pending_tallies()->record(
        {.at = t0 + 20, .account = testing::id(2), .pool = "team", .client = "claude-code", .folder = "",
         .session = ""},
        {.status = 200});
  }
  step(t0 + 50);
  EXPECT_TRUE(team_shares().empty());
  step(t0 + 60);
  EXPECT_EQ(team_shares(), (std::vector<std::string>{testing::id(1)}));
  const std::vector<std::string> journal = read_balancing_journal(dir_.path());
  ASSERT_EQ(journal.size(), 1u);
  const json::Value lent = json::read_strict(journal[0]).value();
  EXPECT_EQ(lent.find("reason")->as_string(), "feed");
  EXPECT_EQ(lent.find("outcome")->as_string(), "done");
  EXPECT_EQ(json::write_value(*lent.find("feed")),
            R"({"priority":1,"ready":0,"want":2,"used_percent":30.0})");
  const json::Value status = run(R"({"operation":"feed_status"})");
  ASSERT_EQ(status.find("moved")->items().size(), 1u);
  EXPECT_EQ(status.find("moved")->items()[0].find("account_id")->as_string(), testing::id(1));
  EXPECT_EQ(status.find("moved")->items()[0].find("kind")->as_string(), "placed");

  const json::Value off = run(R"({"operation":"feed","pool":"team","on":false})");
  EXPECT_EQ(json::write_value(*off.find("moved")), "[]");
  EXPECT_TRUE(team_shares().empty());
  const std::vector<std::string> after = read_balancing_journal(dir_.path());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(json::read_strict(after[1])->find("reason")->as_string(), "feed_off");
  EXPECT_EQ(file().find(R"("lent")"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
