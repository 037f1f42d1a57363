#include "async/async_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/process_facts.h"
#include "platform/sized_thread.h"
#include "async/blocking_pool.h"
#include "async/escaped_failure.h"
#include "async/runtime_internal.h"

namespace lanternwick {

namespace asio = boost::asio;

namespace {

thread_local LoopMark* tl_mark = nullptr;

// Registered in every loop's io_context, so an executor tells which runtime loop it belongs to.
class LoopIdentity : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LoopIdentity(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  // Set once, when the runtime makes the loop, before any thread runs it.
  AsyncRuntime* runtime = nullptr;
  size_t index = 0;
};
asio::execution_context::id LoopIdentity::id;

}  // namespace

LoopMark* current_loop_mark() { return tl_mark; }
void set_loop_mark(LoopMark* mark) { tl_mark = mark; }

// An io_context whose services can be shut down apart from its destruction. Tasks may hold
// objects of other loops (a socket accepted on one loop, awaited from another), so at the end
// every loop drops its pending work first, and only then are the loops destroyed.
struct LoopContext : asio::io_context {
  using asio::io_context::shutdown;
};

struct Loop {
  Loop() : work(asio::make_work_guard(io)) {}
  LoopContext io;  // the default concurrency hint: a stand-in may run it from another thread
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<SizedThread> worker;
  LoopMark mark{};
};

struct AsyncRuntime::Impl {
  explicit Impl(const RuntimeConfig& config)
      : pool(config.max_blocking_threads, config.blocking_idle_timeout, config.stack_bytes) {}

  // Declared first so it is destroyed last: stand-ins from the pool serve loops until told to stop.
  BlockingPool pool;
  std::vector<std::unique_ptr<Loop>> loops;
  mutable std::atomic<size_t> turn{0};
  std::atomic<int> stand_ins{0};
};

AsyncRuntime::AsyncRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(RuntimeConfig config) {
  size_t count = config.worker_threads;
  if (count == 0) count = platform::usable_processor_count();
  std::unique_ptr<AsyncRuntime> runtime(new AsyncRuntime(std::make_unique<Impl>(config)));
  Impl* impl = runtime->impl_.get();
  for (size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->mark = LoopMark{runtime.get(), &loop->io, i, &impl->pool, &impl->stand_ins};
    auto& identity = asio::make_service<LoopIdentity>(loop->io);
    identity.runtime = runtime.get();
    identity.index = i;
    impl->loops.push_back(std::move(loop));
  }
  for (auto& owned : impl->loops) {
    Loop* loop = owned.get();
    auto thread = SizedThread::start(config.stack_bytes, [loop] {
      set_loop_mark(&loop->mark);
      for (;;) {
        // A handler outside any task failed: it is logged, and the worker keeps serving the others.
        try {
          loop->io.run();
          break;
        } catch (...) {
          log_escaped_failure("runtime_loop", std::current_exception());
        }
      }
      set_loop_mark(nullptr);
    });
    if (!thread.ok()) {
      runtime->stop();
      return Error{"Lanternwick could not start its runtime. " + thread.message()};
    }
    loop->worker.emplace(std::move(thread).value());
  }
  return runtime;
}

AsyncRuntime::~AsyncRuntime() {
  stop();
  // A job still on the pool posts its answer to its loop when it ends: the loops stay until it has.
  impl_->pool.drain();
  for (auto& loop : impl_->loops) loop->io.shutdown();
}

void AsyncRuntime::stop() {
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : impl_->loops) {
    if (loop->worker && loop->worker->joinable()) loop->worker->join();
  }
  // Stand-ins leave as soon as their loop is stopped; the loops must outlive them.
  while (impl_->stand_ins.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

IoExecutor AsyncRuntime::executor() const {
  size_t index = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size();
  return impl_->loops[index]->io.get_executor();
}

IoExecutor AsyncRuntime::this_loop() const {
  LoopMark* mark = current_loop_mark();
  if (mark != nullptr && mark->runtime == this) return mark->io->get_executor();
  return executor();
}

IoExecutor AsyncRuntime::loop(size_t index) const { return impl_->loops.at(index)->io.get_executor(); }
size_t AsyncRuntime::worker_count() const { return impl_->loops.size(); }
BlockingPool& AsyncRuntime::blocking_pool() { return impl_->pool; }

std::optional<AsyncRuntime::LoopRef> AsyncRuntime::loop_of(const IoExecutor& executor) {
  if (!executor) return std::nullopt;
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<LoopIdentity>(context)) return std::nullopt;
  auto& identity = asio::use_service<LoopIdentity>(context);
  return LoopRef{identity.runtime, identity.index};
}

std::optional<AsyncRuntime::LoopRef> AsyncRuntime::serving_loop() {
  LoopMark* mark = current_loop_mark();
  if (mark == nullptr) return std::nullopt;
  return LoopRef{mark->runtime, mark->index};
}

void AsyncRuntime::spawn(Task<void> task) {
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr) {});
}

void AsyncRuntime::block_on_erased(Task<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  future.get();
}

AsyncRuntime* AsyncRuntime::current() {
  LoopMark* mark = current_loop_mark();
  return mark ? mark->runtime : nullptr;
}

}  // namespace lanternwick
