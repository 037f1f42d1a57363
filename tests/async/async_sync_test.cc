#include "async/async_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <vector>

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class AsyncSyncTest : public ::testing::Test {
 protected:
  AsyncSyncTest() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  // Lets every task queued so far run until it waits again.
  static Task<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  static Task<void> sleep(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(AsyncSyncTest, MutexGrantsWaitersInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;
  runtime_->block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(executor, [&, i]() -> Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await settle();  // others keep queueing behind; nobody may overtake
      }, asio::detached);
      co_await settle();
    }
    EXPECT_EQ(mutex.waiting(), 5u);
    // A newcomer's try_lock may not jump the queue once the lock is handed on.
    held.release();
    EXPECT_FALSE(mutex.try_lock().has_value());
    while (order.size() < 5 || mutex.locked()) co_await settle();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.locked());
}

TEST_F(AsyncSyncTest, WaiterCancelledBeforeTheGrantLeavesTheMutexUsable) {
  AsyncMutex mutex;
  runtime_->block_on([&]() -> Task<void> {
    auto held = co_await mutex.lock();
    auto outcome = co_await (mutex.lock() || sleep(10ms));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_EQ(mutex.waiting(), 0u);
    held.release();
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
}

TEST_F(AsyncSyncTest, WaiterCancelledJustAfterTheGrantPassesTheMutexOn) {
  AsyncMutex mutex;
  runtime_->block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    asio::cancellation_signal cancel;
    bool reached_after_grant = false;
    asio::co_spawn(executor, [&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      reached_after_grant = true;
      co_await settle();  // cancelled: throws here and the guard unwinds
      ADD_FAILURE() << "the cancelled waiter went on";
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await settle();
    EXPECT_EQ(mutex.waiting(), 1u);
    held.release();                                  // granted, resumption still queued
    cancel.emit(asio::cancellation_type::terminal);  // cancelled before it runs
    co_await settle();
    EXPECT_TRUE(reached_after_grant);
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST_F(AsyncSyncTest, SemaphoreTryAcquireNeverWaitsAndPermitsComeBack) {
  AsyncSemaphore slots(2);
  auto first = slots.try_acquire();
  auto second = slots.try_acquire();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(slots.try_acquire().has_value());
  first.reset();
  EXPECT_TRUE(slots.try_acquire().has_value());
  EXPECT_EQ(slots.available(), 1u);
}

// A timed wait given up leaves the queue: the permit given back later stays for the next taker.
TEST_F(AsyncSyncTest, SemaphoreTimedWaitEndsOnAGrantOrAtTheLimit) {
  AsyncSemaphore slots(1);
  runtime_->block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = slots.try_acquire();
    EXPECT_FALSE((co_await slots.acquire_within(0ms)).has_value());
    EXPECT_EQ(slots.waiting(), 0u);
    held.reset();
    EXPECT_EQ(slots.available(), 1u);
    held = slots.try_acquire();
    asio::co_spawn(executor, [&]() -> Task<void> {
      co_await settle();
      held.reset();
    }, asio::detached);
    auto granted = co_await slots.acquire_within(std::chrono::seconds(20));
    EXPECT_TRUE(granted.has_value());
    EXPECT_EQ(slots.available(), 0u);
  }());
}

TEST_F(AsyncSyncTest, GateTimedWaitEndsOnOpeningOrAtTheLimit) {
  AsyncGate gate;
  runtime_->block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    EXPECT_FALSE(co_await gate.wait_open(5ms));
    asio::co_spawn(executor, [&]() -> Task<void> {
      co_await sleep(5ms);
      gate.open();
    }, asio::detached);
    EXPECT_TRUE(co_await gate.wait_open(std::chrono::seconds(20)));
    EXPECT_TRUE(co_await gate.wait_open(0ms));
  }());
}

TEST_F(AsyncSyncTest, WatchWakesOnChangeAndEndsWhenClosed) {
  WatchValue<bool> stop(false);
  std::vector<bool> seen;
  runtime_->block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto watcher = stop.watch();
    asio::co_spawn(executor, [&]() -> Task<void> {
      stop.set(true);
      co_await settle();
      stop.close();
    }, asio::detached);
    while (co_await watcher.changed()) seen.push_back(watcher.value());
  }());
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST(Poisonable, KeepsAPoisonedMarkAfterAFailureWhileHeld) {
  Poisonable<int> cache(1);
  EXPECT_FALSE(cache.poisoned());
  try {
    auto locked = cache.lock();
    *locked = 2;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cache.poisoned());
  EXPECT_TRUE(cache.lock().poisoned());
}

}  // namespace
}  // namespace lanternwick
