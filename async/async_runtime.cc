#include "async/async_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>
#include <vector>

#include "platform/sized_thread.h"
#include "async/blocking.h"
#include "async/runtime_internal.h"

namespace lanternwick {

namespace asio = boost::asio;

namespace {
thread_local WorkerMark* tl_mark = nullptr;
}  // namespace

WorkerMark* current_worker_mark() { return tl_mark; }
void set_worker_mark(WorkerMark* mark) { tl_mark = mark; }

struct AsyncRuntime::Impl {
  explicit Impl(const RuntimeConfig& config)
      : pool(config.max_blocking_threads, config.blocking_idle_timeout, config.stack_bytes),
        work(asio::make_work_guard(io)) {}

  // Declared first so it is destroyed last: stand-ins from the pool serve `io` until told to stop.
  BlockingPool pool;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<SizedThread> workers;
  WorkerMark mark{};
  std::atomic<int> stand_ins{0};
};

AsyncRuntime::AsyncRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(RuntimeConfig config) {
  size_t count = config.worker_threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<AsyncRuntime> runtime(new AsyncRuntime(std::make_unique<Impl>(config)));
  Impl* impl = runtime->impl_.get();
  impl->mark = WorkerMark{runtime.get(), &impl->io, &impl->pool, &impl->stand_ins};
  for (size_t i = 0; i < count; ++i) {
    auto thread = SizedThread::start(config.stack_bytes, [impl] {
      set_worker_mark(&impl->mark);
      for (;;) {
        try {
          impl->io.run();
          break;
        } catch (...) {
          // A handler outside any task failed; the worker keeps serving the others.
        }
      }
      set_worker_mark(nullptr);
    });
    if (!thread.ok()) {
      runtime->stop();
      return Error{"Lanternwick could not start its runtime. " + thread.message()};
    }
    impl->workers.push_back(std::move(thread).value());
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  // Stand-ins notice the stop within one short poll; the io_context must outlive them.
  while (impl_->stand_ins.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

IoExecutor AsyncRuntime::executor() const { return impl_->io.get_executor(); }
BlockingPool& AsyncRuntime::blocking_pool() { return impl_->pool; }
size_t AsyncRuntime::worker_count() const { return impl_->workers.size(); }

void AsyncRuntime::spawn(Task<void> task) {
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr) {});
}

void AsyncRuntime::block_on_erased(Task<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(impl_->io, std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  future.get();
}

AsyncRuntime* AsyncRuntime::current() {
  WorkerMark* mark = current_worker_mark();
  return mark ? mark->runtime : nullptr;
}

}  // namespace lanternwick
