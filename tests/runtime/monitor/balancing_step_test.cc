// The monitor's balancing step against a real store, "balancing.json" and the request
// statistics, with the pass's clock given.
#include "runtime/monitor/balancing_step.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json_writer.h"
#include "runtime/monitor/limit_evidence_step.h"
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

TEST_F(BalancingStep, ANewLimitLetsTheStepRunAgainAMinuteAfterItsLastRun) {
  write(R"({"groups":["a"]})");
  const int64_t t0 = 1'700'000'000;
  install_limit_evidence(state_->limit_evidence(), dir_.path(), t0);
  step(t0);
  ASSERT_EQ(report_at(), t0);
  // Two refusals of one account 110 s apart: the limit evidence records a limit.
  const std::string id = testing::id(1);
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.events.push_back(Event{t0 - 100, "request", id, "rate_limited"});
                s.events.push_back(Event{t0 + 10, "request", id, "rate_limited"});
              }).ok());
  read_limit_evidence(*state_, nullptr, t0 + 20);
  ASSERT_EQ(state_->limit_evidence().limited.copy().count(id), 1u);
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

}  // namespace
}  // namespace lanternwick
