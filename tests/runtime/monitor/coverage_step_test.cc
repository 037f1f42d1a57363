// The monitor's coverage update against a real store, hand-written "balancing.json" and
// "remote-usage.json", and the files and log lines it leaves.
#include "runtime/monitor/coverage_step.h"

#include <gtest/gtest.h>

#include "core/accounts/account_credentials.h"
#include "core/limits/capacity_signals.h"
#include "core/limits/coverage_report.h"
#include "base/json/json_writer.h"
#include "runtime/handlers/health_report.h"
#include "runtime/state/seen_credentials.h"
#include "tests/support/process_log.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT = 1'700'000'000;

class CoverageStep : public testing::StoreTest {
 protected:
  CoverageStep() {
    testing::process_log_folder();
    open();
  }
  void write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.write(name, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  void start(const std::string& balancing) {
    write("balancing.json", balancing);
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  // An account of the group whose only window reads `used` percent, checked just now.
  static Account reading(int n, const std::string& pool, double used, int64_t now) {
    Account a = testing::account(n, pool);
    a.usage = Usage{{{"five_hour", used, now + 3'600}}, used, now, std::nullopt, "claude_oauth"};
    a.usage_health = UsageHealth{"ok", now, now + 600};
    return a;
  }
  std::string coverage() {
    const fs::path file = dir_.path() / kCoverageFile;
    return fs::exists(file) ? testing::TempDir::read(file) : std::string();
  }
  std::vector<Signal> signals() {
    const fs::path file = dir_.path() / kCapacitySignalsFile;
    return fs::exists(file) ? read_capacity_signals(testing::TempDir::read(file)) : std::vector<Signal>{};
  }
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(CoverageStep, ALocalGapIsWrittenSignalledAndLoggedOnce) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g")};
                s.accounts = {reading(1, "g", 95, kT)};
              }).ok());
  start(R"({"critical":["g"]})");
  const size_t logged = testing::logged_count({R"("coverage")", R"("new_gaps":1)", R"("gaps":1)"});
  update_coverage_state(*state_, kT);
  const std::string first =
      R"({"gaps":[{"pool":"g","provider":"claude","since":1700000000,"critical":true,"layer":1,"accounts":1,"fed":true}]})";
  EXPECT_EQ(coverage(), first);
  ASSERT_EQ(signals().size(), 1u);
  EXPECT_EQ(signals()[0], (Signal{kT, "no_account", "g", "claude", std::nullopt, true}));
  EXPECT_EQ(testing::logged_count({R"("coverage")", R"("new_gaps":1)", R"("gaps":1)"}), logged + 1);

  // Later passes change nothing: the same text, no second signal, no second line.
  update_coverage_state(*state_, kT + 60);
  update_coverage_state(*state_, kT + 120);
  EXPECT_EQ(coverage(), first);
  EXPECT_EQ(signals().size(), 1u);
  EXPECT_EQ(testing::logged_count({R"("coverage")", R"("new_gaps":1)", R"("gaps":1)"}), logged + 1);

  // Room again: the gap closes; losing it again starts a new gap.
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts = {reading(1, "g", 10, kT + 180)}; }).ok());
  update_coverage_state(*state_, kT + 180);
  EXPECT_EQ(coverage(), R"({"gaps":[]})");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts = {reading(1, "g", 95, kT + 240)}; }).ok());
  update_coverage_state(*state_, kT + 240);
  EXPECT_NE(coverage().find(R"("since":1700000240)"), std::string::npos);
  EXPECT_EQ(signals().size(), 2u);
}

TEST_F(CoverageStep, AnAccountWhoseSignInEndedHasNoRoom) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {testing::group("g", "/work/g")}; }).ok());
  auto saved = add("A", "token", "g");
  ASSERT_TRUE(saved.ok()) << saved.message();
  const std::string id = saved->id;
  ASSERT_TRUE(change([&](Snapshot& s) {
                const Account fresh = reading(1, "g", 10, kT);
                for (Account& a : s.accounts) {
                  a.usage = fresh.usage;
                  a.usage_health = fresh.usage_health;
                }
              }).ok());
  start(R"({"critical":["g"]})");
  update_coverage_state(*state_, kT);
  EXPECT_EQ(coverage(), "");  // room on its last reading

  auto credential = read_account_credential(*store_, id);
  ASSERT_TRUE(credential.ok());
  state_->seen_credentials()->mark_sign_in_ended(id, *credential);
  update_coverage_state(*state_, kT + 60);
  EXPECT_EQ(coverage(),
            R"({"gaps":[{"pool":"g","provider":"claude","since":1700000060,"critical":true,"layer":1,"accounts":1,"fed":true}]})");
  ASSERT_EQ(signals().size(), 1u);
  EXPECT_EQ(signals()[0], (Signal{kT + 60, "no_account", "g", "claude", std::nullopt, true}));
}

// A held account whose figures are ten minutes old still has room by the hour-long rule while it
// rests; once it served a request in the last half hour only fresh figures count.
TEST_F(CoverageStep, AHeldAccountUsedInTheLastHalfHourNeedsFreshFigures) {
  Account a = reading(1, "g", 10, kT - 600);
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g")};
                s.accounts = {a};
              }).ok());
  store_->side().limited_accounts.change([&](std::set<std::string>& ids) { ids = {a.id}; });
  start(R"({"critical":["g"]})");
  update_coverage_state(*state_, kT);
  EXPECT_EQ(coverage(), "");

  state_->pending_tallies()->record(
      {.at = kT + 60, .account = a.id, .pool = "g", .client = "claude-code", .folder = "", .session = ""},
      {.status = 200});
  update_coverage_state(*state_, kT + 60);
  EXPECT_EQ(coverage(),
            R"({"gaps":[{"pool":"g","provider":"claude","since":1700000060,"critical":true,"layer":1,"accounts":1,"fed":true}]})");
}

TEST_F(CoverageStep, RunsAtMostOnceAMinuteAndAtOnceAfterTheClockWentBack) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g")};
                s.accounts = {reading(1, "g", 10, kT)};
              }).ok());
  start(R"({"critical":["g"]})");
  update_coverage_state(*state_, kT);
  EXPECT_EQ(coverage(), "");  // no gap and no file before: nothing to write
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts = {reading(1, "g", 95, kT)}; }).ok());
  update_coverage_state(*state_, kT + 59);
  EXPECT_EQ(coverage(), "");
  update_coverage_state(*state_, kT - 10);
  EXPECT_NE(coverage().find(R"("pool":"g")"), std::string::npos);
}

TEST_F(CoverageStep, AnIdleOrUnusedDefaultGroupIsNoGapAndAFedGapAsksForTheFeed) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g")};
                s.accounts = {reading(1, "default", 95, kT), reading(2, "g", 95, kT)};
              }).ok());
  start(R"({"fed":[{"pool":"g","priority":1}]})");
  ASSERT_TRUE(state_->balancing().pass_gate(kT - 100));
  update_coverage_state(*state_, kT);
  // "default" is neither in use nor critical; "g" is not idle (the statistics hold no week).
  EXPECT_EQ(coverage(),
            R"({"gaps":[{"pool":"g","provider":"claude","since":1700000000,"critical":false,"layer":3,"accounts":1,"fed":true}]})");
  EXPECT_TRUE(state_->balancing().pass_gate(kT + 1));
}

TEST_F(CoverageStep, AMachineWhoseAccountsAreFullThereWithARunningSessionIsAGap) {
  const Status stored = change([&](Snapshot& s) {
    s.accounts = {testing::account(1, "machine_p")};
    s.elsewhere[testing::id(1)] = kT;  // an account of another machine's group lives there
    s.machines = {Machine{"machine_p", "m", std::nullopt, {}, kT}};
  });
  ASSERT_TRUE(stored.ok()) << stored.message();
  start("{}");
  ASSERT_TRUE(state_->balancing().pass_gate(kT - 100));
  auto report = [&](int failures) {
    return R"({"machines":{"m":{"tried_at":1700000000,"as_of":1699999990,"failures":)" + std::to_string(failures) +
           R"(,"accounts":[{"id":")" + testing::id(1) +
           R"(","used_percent":90,"usage_status":"ok","enabled":true,"windows":[{"name":"five_hour","used_percent":90}]}],)"
           R"("sessions":{"counts":{"running":1}}}}})";
  };
  write("remote-usage.json", report(2));
  update_coverage_state(*state_, kT);
  EXPECT_EQ(coverage(),
            R"({"gaps":[{"pool":"machine_p","provider":"claude","machine":"m","since":1700000000,"critical":false,"layer":3,"accounts":1,"fed":false}]})");
  ASSERT_EQ(signals().size(), 1u);
  EXPECT_EQ(signals()[0].pool, "machine:m:machine_p");
  EXPECT_FALSE(state_->balancing().pass_gate(kT + 1));  // no feed request

  // The same figures after three failed reads are stale: no gap.
  write("remote-usage.json", report(3));
  update_coverage_state(*state_, kT + 60);
  EXPECT_EQ(coverage(), R"({"gaps":[]})");
}

TEST_F(CoverageStep, AGroupInUseWhoseRoomRunsOutWithinTheRunwayIsAtRisk) {
  // 70 % used two hours into the five-hour window: the rest goes in about 51 minutes, long before
  // the reset in three hours.
  Account a = testing::account(1, "g");
  a.usage = Usage{{{"five_hour", 70, kT + 3 * 3'600}}, 70, kT, std::nullopt, "claude_oauth"};
  a.usage_health = UsageHealth{"ok", kT, kT + 600};
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g"), testing::group("h", "/work/h")};
                s.accounts = {a};
                s.accounts.push_back(a);
                s.accounts.back().id = testing::id(2);
                s.accounts.back().pool = "h";
              }).ok());
  auto run = [&](const std::string& settings) {
    start(settings);
    for (const char* pool : {"g", "h"}) {
      const std::string account = pool == std::string("g") ? testing::id(1) : testing::id(2);
      state_->pending_tallies()->record(
          {.at = kT - 60, .account = account, .pool = pool, .client = "claude-code", .folder = "", .session = ""},
          {.status = 200});
    }
    update_coverage_state(*state_, kT);
    return coverage();
  };
  // Only the critical or tracked groups are looked at; "h" burns as fast but is neither.
  EXPECT_EQ(run(R"({"critical":["g"]})"), R"({"gaps":[],"at_risk":[{"pool":"g","provider":"claude","critical":true}]})");
  EXPECT_EQ(run(R"({"tracks":["g","h"],"runway_minutes":30})"), R"({"gaps":[]})");
  EXPECT_EQ(run(R"({"tracks":["h"]})"), R"({"gaps":[],"at_risk":[{"pool":"h","provider":"claude","critical":false}]})");
}

TEST_F(CoverageStep, HealthListsTheGapOnceItOutlastedTheGracePeriod) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {testing::group("g", "/work/g")};
                s.accounts = {reading(1, "g", 95, kT)};
              }).ok());
  start(R"({"critical":["g"]})");
  update_coverage_state(*state_, kT);
  auto listed = [&] {
    auto answer = health_command(dir_.path(), *store_, state_.get());
    EXPECT_TRUE(answer.ok()) << answer.message();
    return answer.ok() && json::write_value(*answer).find(R"("reason":"no_coverage")") != std::string::npos;
  };
  clock_.set_unix_secs(kT + 599);
  EXPECT_FALSE(listed());
  clock_.set_unix_secs(kT + 600);
  EXPECT_TRUE(listed());
}

}  // namespace
}  // namespace lanternwick
