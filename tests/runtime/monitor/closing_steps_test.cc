// The questions of the pay-per-token ceilings the proxy found reached, against a real
// "spend.json": one question a group and UTC day; and the order of the pass's last steps.
#include "runtime/monitor/closing_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/async_runtime.h"
#include "core/limits/spend_file.h"
#include "core/sessions/start_queue.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/process_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNoon = 1'700'049'600;  // 2023-11-15 12:00 UTC

std::vector<std::string> ask(const testing::TempDir& dir, int64_t now) {
  const std::vector<CeilingNotice> notices{{"tok", 1'250'000, 100}};
  const ManualClock clock(now);
  return ask_reached_token_ceilings(dir.path(), notices, clock);
}

// A clock that moves on by `step` seconds after every reading, as time passes while one pass
// works through its hits.
class SteppingClock : public Clock {
 public:
  SteppingClock(int64_t start, int64_t step) : next_(start), step_(step) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(next_.fetch_add(step_)));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  mutable std::atomic<int64_t> next_;
  int64_t step_;
};

TEST(TokenCeilingQuestions, OneQuestionAGroupAndDay) {
  testing::TempDir dir;
  const size_t asked_before = testing::logged_count({R"("tokens_ceiling_reached")", R"("outcome":"asked")"});
  EXPECT_EQ(ask(dir, kNoon), std::vector<std::string>{"asked"});
  const SpendFile file = load_spend_file(dir.path()).value();
  ASSERT_EQ(file.questions.size(), 1u);
  EXPECT_EQ(file.questions[0].scope, ChainScope::project("tok"));
  EXPECT_EQ(file.questions[0].cents, 100u);
  EXPECT_DOUBLE_EQ(file.questions[0].spent, 1.25);
  EXPECT_EQ(testing::logged_count({R"("tokens_ceiling_reached")", R"("outcome":"asked")"}), asked_before + 1);

  // Later the same day nothing is asked again.
  EXPECT_EQ(ask(dir, kNoon + 11 * 3600), std::vector<std::string>{"asked_today"});
  EXPECT_EQ(load_spend_file(dir.path())->questions.size(), 1u);
}

TEST(TokenCeilingQuestions, AnOpenQuestionFromAnEarlierDayIsNotAskedAgain) {
  testing::TempDir dir;
  ASSERT_EQ(ask(dir, kNoon), std::vector<std::string>{"asked"});
  // The next day the question is still unanswered: the file keeps it and nothing new is asked.
  EXPECT_EQ(ask(dir, kNoon + 86'400), std::vector<std::string>{"asked_today"});
  EXPECT_EQ(load_spend_file(dir.path())->questions.size(), 1u);
}

TEST(TokenCeilingQuestions, EachHitIsRecordedAtTheTimeItIsHandled) {
  testing::TempDir dir;
  // The first hit is handled just before midnight, the second just after it.
  const SteppingClock clock(kNoon + 12 * 3600 - 1, 2);
  const std::vector<CeilingNotice> notices{{"one", 1'000'000, 100}, {"two", 2'000'000, 100}};
  EXPECT_EQ(ask_reached_token_ceilings(dir.path(), notices, clock), (std::vector<std::string>{"asked", "asked"}));
  const SpendFile file = load_spend_file(dir.path()).value();
  ASSERT_EQ(file.questions.size(), 2u);
  EXPECT_EQ(file.questions[0].reached_at, kNoon + 12 * 3600 - 1);
  EXPECT_EQ(file.questions[1].reached_at, kNoon + 12 * 3600 + 1);
}

// A question's stored time may be any 64-bit number: one at the earliest is from a day long past,
// which the file drops, so the ceiling is asked again.
TEST(TokenCeilingQuestions, AQuestionAtTheEarliestStoredTimeIsFromAnEarlierDay) {
  testing::TempDir dir;
  ASSERT_EQ(ask(dir, kNoon), std::vector<std::string>{"asked"});
  std::string text = testing::TempDir::read(dir.path() / kSpendFile);
  const std::string stamp = "\"reached_at\":" + std::to_string(kNoon);
  const size_t at = text.find(stamp);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, stamp.size(), "\"reached_at\":-9223372036854775808");
  dir.write(kSpendFile, text);
  ASSERT_EQ(load_spend_file(dir.path()).value().questions.at(0).reached_at, INT64_MIN);
  EXPECT_EQ(ask(dir, kNoon), std::vector<std::string>{"asked"});
  const SpendFile file = load_spend_file(dir.path()).value();
  ASSERT_EQ(file.questions.size(), 1u);
  EXPECT_EQ(file.questions[0].reached_at, kNoon);
}

TEST(TokenCeilingQuestions, AnUnreadableFileIsLeftAlone) {
  testing::TempDir dir;
  dir.write(kSpendFile, "{broken");
  EXPECT_EQ(ask(dir, kNoon), std::vector<std::string>{"unwritten"});
  EXPECT_EQ(testing::TempDir::read(dir.path() / kSpendFile), "{broken");
}

class ClosingSteps : public testing::StoreTest {
 protected:
  ClosingSteps() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    open();
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<RuntimeState> state_;
};

// The session watch starts before the deferred save, so a slow save does not hold it back. The
// test builds' commit stall holds the save; a build without it has nothing to show here.
TEST_F(ClosingSteps, TheSessionWatchStartsBeforeTheDeferredSave) {
  {
    // A change published without a write, as the proxy's quick changes are.
    auto guard = lock_store_writes(*store_);
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(validate_snapshot(*guard, clone_snapshot(guard->committed())).ok());
  }
  const int64_t now = clock_.unix_now_secs() + kDeferredSaveAge;
  const std::string stalled = R"("test_commit_stalled")";
  const size_t stalls_before = testing::logged_count({stalled});
  std::atomic<bool> closed{false};
  bool watch_started_first = false;
  {
    testing::ScopedEnv stall("LANTERNWICK_TEST_COMMIT_STALL_MS", "1000");
    std::thread pass([&] {
      MonitorState monitor;
      MonitorStop stop(false);
      PassContext context{monitor, *state_, true, static_cast<uint64_t>(now), stop, nullptr, nullptr};
      runtime_->block_on(close_pass(context));
      closed.store(true);
    });
    while (!closed.load() && testing::logged_count({stalled}) == stalls_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool save_stalled = testing::logged_count({stalled}) > stalls_before;
    // While the save is held, the watch's turn at `now` is already taken.
    if (save_stalled) watch_started_first = !state_->session_watch_thread().start(now, 60, [] {});
    pass.join();
    state_->session_watch_thread().join();
    if (!save_stalled) GTEST_SKIP() << "this build has no commit stall";
  }
  EXPECT_TRUE(watch_started_first);
  EXPECT_EQ(store_->unsaved_since(), 0u);
}

// The session watch the pass starts reads its own time from the service's clock, one years before
// the real time: a waiting ticket is made ready at that time, not expired by the real one.
TEST_F(ClosingSteps, TheSessionWatchReadsTheServicesClock) {
  const int64_t now = clock_.unix_now_secs();
  Ticket ticket;
  ticket.id = "t-1";
  ticket.lane = "other";
  ticket.state = "waiting";
  ticket.at = now - 10;
  ticket.expires_at = now + 3600;
  save_start_queue(dir_.path(), {ticket});
  MonitorState monitor;
  MonitorStop stop(false);
  PassContext context{monitor, *state_, true, static_cast<uint64_t>(now), stop, nullptr, nullptr};
  runtime_->block_on(close_pass(context));
  state_->session_watch_thread().join();
  const std::vector<Ticket> tickets = load_start_queue(dir_.path());
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].state, "ready");
  EXPECT_EQ(tickets[0].ready_at, now);
}

}  // namespace
}  // namespace lanternwick
