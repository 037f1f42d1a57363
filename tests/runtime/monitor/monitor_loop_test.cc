#include "runtime/monitor/monitor_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/balancing/balancing_journal.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

class MonitorLoopTest : public testing::StoreTest {
 protected:
  MonitorLoopTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }

  // Starts the loop; every step that starts is recorded.
  void start(std::chrono::milliseconds interval, bool native_access = true) {
    MonitorOptions options;
    options.interval = interval;
    options.native_access = native_access;
    options.clock = &clock_;
    options.on_step = [this](std::string_view step) {
      MutexLock lock(mutex_);
      steps_.emplace_back(step);
      if (step == "slow_counters") passes_++;
      if (step == on_step_raise_) stop_->set(true);
      if (step == on_step_throw_ && passes_ == 1) throw 7;  // not a std::exception
      if (step == on_step_throw_ && passes_ == 2) throw std::runtime_error("broken pass");
    };
    runtime_->spawn(monitor_loop(stop_, state_, finished_, options));
  }
  bool wait_finished(std::chrono::milliseconds limit) {
    return runtime_->block_on([](std::shared_ptr<AsyncGate> gate, std::chrono::milliseconds limit) -> Task<bool> {
      co_return co_await gate->wait_open(limit);
    }(finished_, limit));
  }
  void wait_passes(int n) {
    while (passes_.load() < n) std::this_thread::sleep_for(1ms);
  }
  // Until the pass's last step has started.
  void wait_last_step() {
    for (;;) {
      auto seen = steps();
      if (!seen.empty() && seen.back() == monitor_pass_steps().back()) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> steps() {
    MutexLock lock(mutex_);
    return steps_;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<MonitorStop> stop_ = std::make_shared<MonitorStop>(false);
  std::shared_ptr<AsyncGate> finished_ = std::make_shared<AsyncGate>(false);
  std::atomic<int> passes_{0};
  std::string on_step_raise_;
  std::string on_step_throw_;
  Mutex mutex_;
  std::vector<std::string> steps_ GUARDED_BY(mutex_);
};

TEST_F(MonitorLoopTest, FirstPassAtOnceThenOnTheGridUntilTheStop) {
  start(30s);
  wait_passes(1);
  wait_last_step();
  EXPECT_EQ(passes_.load(), 1);  // at once, not after the interval
  EXPECT_TRUE(state_->monitor_running());
  EXPECT_EQ(steps(), std::vector<std::string>(monitor_pass_steps().begin(), monitor_pass_steps().end()));
  stop_->set(true);
  EXPECT_TRUE(wait_finished(30s));
  EXPECT_EQ(passes_.load(), 1);
  EXPECT_FALSE(state_->monitor_running());
}

TEST_F(MonitorLoopTest, ShortGridRunsPassesOneAfterAnotherAndAClosedSenderEndsTheLoop) {
  start(20ms);
  wait_passes(3);
  EXPECT_GE(passes_.load(), 3);
  stop_->close();
  EXPECT_TRUE(wait_finished(30s));
}

TEST_F(MonitorLoopTest, WithoutNativeAccessAndWithAStopDuringThePassTheSignInStepsAreSkipped) {
  on_step_raise_ = "limit_evidence";
  start(30s, /*native_access=*/false);
  EXPECT_TRUE(wait_finished(30s));
  EXPECT_EQ(steps(), (std::vector<std::string>{"slow_counters", "limit_evidence"}));
}

TEST_F(MonitorLoopTest, TheLoopEndsOnceTheRuntimeStateIsGone) {
  std::weak_ptr<RuntimeState> weak = state_;
  start(20ms);
  wait_passes(1);
  state_.reset();
  EXPECT_TRUE(wait_finished(30s));
  EXPECT_TRUE(weak.expired());
}

TEST_F(MonitorLoopTest, APassThatThrowsEndsOnlyThatPass) {
  on_step_throw_ = "usage_checks";
  start(20ms);
  wait_passes(3);
  EXPECT_GE(passes_.load(), 3);
  stop_->set(true);
  EXPECT_TRUE(wait_finished(30s));
}

TEST(MonitorInterval, TakesOnlyWholeSecondsFromOneToThirty) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 30}, {"1", 1}, {"30", 30}, {"0", 30}, {"31", 30}, {"5s", 30}, {"", 30}, {"-3", 30}};
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(monitor_interval(text), std::chrono::seconds(seconds)) << text.value_or("(none)");
  }
}

// The minute between two runs of the machine feed belongs to the service: a monitor state made
// afresh, as after a pass that failed, does not run the feed again within that minute.
TEST_F(MonitorLoopTest, AFreshMonitorStateLeavesTheMachineFeedItsMinute) {
  constexpr uint64_t T = 1'700'000'000;
  const auto settings = dir_.write("balancing.json",
                                   R"({"machine_feed":{"on":false,"lent":[{"account":"a","provider":"claude",)"
                                   R"("machine":"m","group":"g","from":"default","at":1,"lease_until":2}]}})");
  std::filesystem::permissions(settings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto feed_runs = [&] {
    const std::vector<std::string> rows = read_balancing_journal(dir_.path());
    return std::count_if(rows.begin(), rows.end(), [](const std::string& row) {
      return row.find(R"("machine_feed":)") != std::string::npos;
    });
  };
  MonitorStop stop(false);
  MonitorState first;
  runtime_->block_on(monitor_pass(first, state_, true, T, stop));
  ASSERT_EQ(feed_runs(), 1) << "the lapsed loan is called back";
  MonitorState fresh;
  runtime_->block_on(monitor_pass(fresh, state_, true, T + 59, stop));
  EXPECT_EQ(feed_runs(), 1);
  runtime_->block_on(monitor_pass(fresh, state_, true, T + 60, stop));
  EXPECT_EQ(feed_runs(), 2);
}

// So does the hour between two prunings of launch leftovers: a fresh monitor state leaves a
// record that aged meanwhile until the hour is over.
TEST_F(MonitorLoopTest, AFreshMonitorStateLeavesTheLaunchPruningItsHour) {
  constexpr uint64_t T = 1'700'000'000;
  const auto old_record = [&](const std::string& name) {
    const std::filesystem::path path = dir_.write("launches/" + name, "{}");
    const auto written = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(T)) - 91 * 24h;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(written));
    return path;
  };
  MonitorStop stop(false);
  const std::filesystem::path first_record = old_record("abc-1.json");
  MonitorState first;
  runtime_->block_on(monitor_pass(first, state_, false, T, stop));
  ASSERT_FALSE(std::filesystem::exists(first_record));
  const std::filesystem::path later_record = old_record("abc-2.json");
  MonitorState fresh;
  runtime_->block_on(monitor_pass(fresh, state_, false, T + 60, stop));
  EXPECT_TRUE(std::filesystem::exists(later_record));
  runtime_->block_on(monitor_pass(fresh, state_, false, T + 3600, stop));
  EXPECT_FALSE(std::filesystem::exists(later_record));
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

TEST_F(MonitorLoopTest, OwnSignInRenewalRunsAtMostOnceIn180SecondsAndOnlyWithRenewalsOn) {
  constexpr uint64_t T = 1'700'000'000;
  MonitorState state;
  MonitorStop stop(false);
  auto pass = [&](uint64_t now) { runtime_->block_on(monitor_pass(state, state_, true, now, stop)); };
  pass(T);
  EXPECT_EQ(state.last_renewal_at, static_cast<int64_t>(T));
  pass(T + 179);
  EXPECT_EQ(state.last_renewal_at, static_cast<int64_t>(T));
  pass(T + 180);
  EXPECT_EQ(state.last_renewal_at, static_cast<int64_t>(T + 180));
  state_->renewal()->renewal_switch.store(false);
  pass(T + 400);
  EXPECT_EQ(state.last_renewal_at, static_cast<int64_t>(T + 180));
}

}  // namespace
}  // namespace lanternwick
