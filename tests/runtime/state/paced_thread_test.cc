#include "runtime/state/paced_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/support/thread_stack.h"

namespace lanternwick {
namespace {

constexpr int64_t kAt = 1'700'000'000;

// A job starts at most once a minute; a turn that finds the last job still running counts as the
// last turn, and a clock set back does not hold the next job off.
TEST(PacedThread, StartsOncePerGapCountingTurnsThatFoundTheJobRunning) {
  PacedThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_ended;
  EXPECT_TRUE(thread.start(kAt, 60, [&] {
    released.wait();
    first_ended.set_value();
  }));
  EXPECT_FALSE(thread.start(kAt + 59, 60, [] {}));
  EXPECT_FALSE(thread.start(kAt + 60, 60, [] {})) << "the first job still runs";
  release.set_value();
  first_ended.get_future().wait();
  thread.join();
  EXPECT_FALSE(thread.start(kAt + 61, 60, [] {})) << "the turn at +60 was the last one";
  EXPECT_TRUE(thread.start(kAt + 120, 60, [] {}));
  thread.join();
  EXPECT_TRUE(thread.start(kAt - 3600, 60, [] {})) << "a clock set back an hour";
  thread.join();
}

TEST(PacedThread, AJobThatFailsUnexpectedlyEndsOnlyItself) {
  PacedThread thread;
  EXPECT_TRUE(thread.start(kAt, 60, [] { throw std::runtime_error("unexpected"); }));
  thread.join();
  bool ran = false;
  EXPECT_TRUE(thread.start(kAt + 60, 60, [&ran] { ran = true; }));
  thread.join();
  EXPECT_TRUE(ran);
}

// The job runs on a stack of 2 MiB, not the larger one a plain new thread gets here.
TEST(PacedThread, RunsTheJobOnATwoMebibyteStack) {
  testing::leave_a_stack_of(size_t{2} << 20);
  PacedThread thread;
  size_t stack = 0;
  ASSERT_TRUE(thread.start(kAt, 60, [&stack] { stack = testing::own_stack_size(); }));
  thread.join();
  EXPECT_EQ(stack, size_t{2} << 20);
}

}  // namespace
}  // namespace lanternwick
