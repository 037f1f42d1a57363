#include "async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lanternwick {
namespace {

namespace asio = boost::asio;

std::unique_ptr<AsyncRuntime> one_worker_runtime() {
  RuntimeConfig config;
  config.worker_threads = 1;
  auto runtime = AsyncRuntime::start(config);
  EXPECT_TRUE(runtime.ok());
  return std::move(runtime).value();
}

// A flag that a bridged step can block on, with a generous limit so a broken bridge fails the
// test instead of hanging it.
struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  void raise() {
    std::lock_guard lock(mutex);
    set = true;
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return set; });
  }
};

TEST(BlockingBridge, OneWorkerKeepsServingOtherTasksWhileAStepBlocks) {
  auto runtime = one_worker_runtime();
  Flag flag;
  bool released = runtime->block_on([&]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    // Queued on the only worker behind this task; it can only run if the bridge hands over.
    asio::post(executor, [&] { flag.raise(); });
    co_return run_blocking([&] { return flag.wait(); });
  }());
  EXPECT_TRUE(released);
  EXPECT_EQ(runtime->blocking_pool().jobs_submitted(), 1u);
}

TEST(BlockingBridge, NestedCallRunsDirectlyWithoutASecondHandOver) {
  auto runtime = one_worker_runtime();
  int result = runtime->block_on([&]() -> Task<int> {
    co_return run_blocking([] {
      EXPECT_EQ(AsyncRuntime::current(), nullptr);
      return run_blocking([] { return 7; }) * 6;
    });
  }());
  EXPECT_EQ(result, 42);
  EXPECT_EQ(runtime->blocking_pool().jobs_submitted(), 1u);
}

TEST(BlockingBridge, OffTheRuntimeTheStepRunsDirectly) {
  auto runtime = one_worker_runtime();
  std::thread::id step_thread;
  EXPECT_EQ(run_blocking([&] {
              step_thread = std::this_thread::get_id();
              return std::string("same");
            }),
            "same");
  EXPECT_EQ(step_thread, std::this_thread::get_id());
  EXPECT_EQ(runtime->blocking_pool().jobs_submitted(), 0u);
}

TEST(BlockingBridge, StepFailureReachesTheCallerAndTheWorkerServesAfterwards) {
  auto runtime = one_worker_runtime();
  EXPECT_THROW(runtime->block_on([]() -> Task<void> {
    run_blocking([] { throw std::runtime_error("step failed"); });
    co_return;
  }()),
               std::runtime_error);
  AsyncRuntime* seen = nullptr;
  runtime->block_on([&]() -> Task<void> {
    seen = AsyncRuntime::current();
    co_return;
  }());
  EXPECT_EQ(seen, runtime.get());
}

struct Measurements {
  int reads = 0;
};

TEST(BlockingBridge, MakesTheTaskContextVisibleToTheStep) {
  auto runtime = one_worker_runtime();
  TaskContext context;
  context.put(std::make_shared<Measurements>());
  runtime->block_on([&]() -> Task<void> {
    run_blocking(context, [] {
      ASSERT_NE(TaskContext::current(), nullptr);
      TaskContext::current()->get<Measurements>()->reads++;
    });
    co_return;
  }());
  EXPECT_EQ(context.get<Measurements>()->reads, 1);
  EXPECT_EQ(TaskContext::current(), nullptr);
}

TEST(SpawnBlocking, ResumesTheTaskWithTheJobsResultOrFailure) {
  auto runtime = one_worker_runtime();
  auto [value, ran_elsewhere] = runtime->block_on([&]() -> Task<std::pair<int, bool>> {
    auto worker = std::this_thread::get_id();
    int value = co_await spawn_blocking([] { return 5; });
    bool elsewhere = co_await spawn_blocking([&] { return std::this_thread::get_id() != worker; });
    co_return std::pair{value, elsewhere};
  }());
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_THROW(runtime->block_on(spawn_blocking([] { throw std::logic_error("job failed"); })),
               std::logic_error);
}

TEST(BlockingPool, IdleThreadsLeaveAndTheCapHolds) {
  BlockingPool pool(2, std::chrono::milliseconds(30), size_t{1} << 20);
  Flag release;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      release.wait();
      done++;
    });
  }
  EXPECT_EQ(pool.threads_started(), 2u);
  release.raise();
  for (int i = 0; i < 2000 && (done < 4 || pool.live_threads() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(pool.live_threads(), 0u);
}

}  // namespace
}  // namespace lanternwick
