#include "async/async_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>
#include <thread>

#include "async/async_sync.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;

std::unique_ptr<AsyncRuntime> runtime_of(size_t loops) {
  RuntimeConfig config;
  config.worker_threads = loops;
  return std::move(AsyncRuntime::start(config)).value();
}

// The loop whose thread runs the caller, by the thread's own mark.
size_t running_loop(AsyncRuntime& runtime) {
  return AsyncRuntime::loop_of(runtime.this_loop())->index;
}

TEST(AsyncRuntime, HandsOutItsLoopsInTurnAndEachTaskKnowsItsLoop) {
  auto runtime = runtime_of(3);
  std::set<size_t> seen;
  for (int i = 0; i < 3; ++i) {
    runtime->block_on([&]() -> Task<void> {
      auto loop = AsyncRuntime::loop_of(co_await asio::this_coro::executor);
      EXPECT_TRUE(loop && loop->runtime == runtime.get());
      if (loop) {
        EXPECT_EQ(running_loop(*runtime), loop->index);
        seen.insert(loop->index);
      }
    }());
  }
  EXPECT_EQ(seen, (std::set<size_t>{0, 1, 2}));
  asio::io_context elsewhere;
  EXPECT_FALSE(AsyncRuntime::loop_of(elsewhere.get_executor()));
}

TEST(AsyncRuntime, AWaiterResumesOnItsOwnLoopWhoeverWakesIt) {
  auto runtime = runtime_of(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiter = asio::co_spawn(runtime->loop(0), [&]() -> Task<size_t> {
    auto guard = co_await mutex.lock();
    co_return running_loop(*runtime);
  }, asio::use_future);
  while (mutex.waiting() == 0) std::this_thread::yield();
  runtime->block_on(asio::co_spawn(runtime->loop(1), [&]() -> Task<void> {
    held.reset();  // the grant is made here, on loop 1
    co_return;
  }, asio::use_awaitable));
  EXPECT_EQ(waiter.get(), 0u);
}

}  // namespace
}  // namespace lanternwick
