#include "async/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "async/http/http_server.h"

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
  bool is_set() {
    std::lock_guard lock(mutex);
    return set;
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

// One loop, one handler bridging a step that lasts until a later handler runs: the loop's
// stand-in answers a second connection meanwhile, and when the step ends the worker takes the loop
// back only once the stand-in has left the handler it was running. Every handler of the loop marks
// itself inside; finding the mark already set means two threads ran the loop's handlers at once.
TEST(BlockingBridge, OneLoopAnswersAnotherConnectionDuringAStepAndNeverRunsTwoHandlersAtOnce) {
  auto runtime = one_worker_runtime();
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  struct Inside {
    std::atomic<bool>& flag;
    std::atomic<int>& overlaps;
    Inside(std::atomic<bool>& f, std::atomic<int>& o) : flag(f), overlaps(o) {
      if (flag.exchange(true)) overlaps++;
    }
    ~Inside() { flag = false; }
  };
  Flag step_started;
  Flag straddling;
  Flag step_ended;
  HttpRouter router;
  router.add("GET", "/step", [&](HttpRequest&) -> Task<HttpResponse> {
    { Inside entry(inside, overlaps); }
    run_blocking([&] {
      step_started.raise();
      EXPECT_TRUE(straddling.wait());
      step_ended.raise();
    });
    Inside back(inside, overlaps);
    co_return HttpResponse::json(200, "{}");
  });
  router.add("GET", "/quick", [&](HttpRequest&) -> Task<HttpResponse> {
    Inside entry(inside, overlaps);
    co_return HttpResponse::json(200, step_ended.is_set() ? R"({"late":1})" : R"({"meanwhile":1})");
  });
  // Still running on the stand-in when the step ends: the worker must wait for it to leave.
  router.add("GET", "/straddle", [&](HttpRequest&) -> Task<HttpResponse> {
    Inside entry(inside, overlaps);
    straddling.raise();
    EXPECT_TRUE(step_ended.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    co_return HttpResponse::json(200, "{}");
  });
  auto server = HttpServer::bind(runtime->executor(), "127.0.0.1", 0, std::move(router), {});
  ASSERT_TRUE(server);
  server->start();

  asio::io_context io;
  auto exchange = [&](asio::ip::tcp::socket& socket, const std::string& path) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;  // every body here is a JSON object, the only "}" of an answer
    asio::read_until(socket, asio::dynamic_buffer(answer), "}");
    return answer;
  };
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->port());
  asio::ip::tcp::socket stepping(io), other(io);
  stepping.connect(endpoint);
  other.connect(endpoint);
  asio::write(stepping, asio::buffer(std::string("GET /step HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(step_started.wait());
  EXPECT_NE(exchange(other, "/quick").find("meanwhile"), std::string::npos);
  exchange(other, "/straddle");
  std::string answer;
  asio::read_until(stepping, asio::dynamic_buffer(answer), "}");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(overlaps, 0);
  runtime->block_on(server->stop(std::chrono::seconds(2)));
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

// A job still running when its runtime ends hands its answer to a loop that is stopped but not yet
// gone: the runtime waits for its pool's jobs before it takes its loops down. Several rounds, since
// the job's answer and the runtime's end race.
TEST(SpawnBlocking, AJobThatOutlivesTheRuntimesStopAnswersBeforeItsLoopIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = one_worker_runtime();
    Flag started;
    Flag release;
    runtime->spawn([](Flag& started, Flag& release) -> Task<void> {
      co_await spawn_blocking([&] {
        started.raise();
        release.wait();
      });
    }(started, release));
    ASSERT_TRUE(started.wait());
    runtime->stop();
    release.raise();
    runtime.reset();
  }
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
  while ((done < 4 || pool.live_threads() > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(pool.live_threads(), 0u);
}

}  // namespace
}  // namespace lanternwick
