// The one asynchronous runtime: one event loop (a Boost.Asio io_context) per worker thread, each
// run by its own thread only (one per core by default, 16 MiB stacks), C++20 coroutines as tasks
// (`Task<T>`), and the elastic pool of blocking threads that the blocking bridge and
// `spawn_blocking` use.
// Loops: a connection and its upstream exchange stay on the loop that accepted it; work tied to
// no connection (timers, the monitor, spawned tasks) goes to `executor()`, the next loop in turn.
// A task's own loop is `this_loop()`. Every loop keeps Asio's default, locking concurrency hint,
// because the blocking bridge lets a stand-in thread run a loop while its worker is in a step.
// No loop ever has two threads running its handlers at once, so state owned by one loop may go
// without locks; a bridged step must not touch it.
// Thread-safety: an `AsyncRuntime` may be used from any thread. `block_on` must not be called on
// one of its own workers (it would wait for work that only that worker could run).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"

namespace lanternwick {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using IoExecutor = boost::asio::any_io_executor;

class BlockingPool;

struct RuntimeConfig {
  // 0 picks one worker (and loop) per processor this process may run on.
  size_t worker_threads = 0;
  size_t stack_bytes = size_t{16} << 20;
  size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
};

class AsyncRuntime {
 public:
  // On failure: "Lanternwick could not start its runtime." followed by the system's reason.
  static Result<std::unique_ptr<AsyncRuntime>> start(RuntimeConfig config = {});
  // Stops the loops, joins the workers and then the blocking pool.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The next loop, in turn, for work tied to no connection.
  IoExecutor executor() const;
  // The loop the calling thread serves (as its worker or its stand-in); `executor()` elsewhere.
  IoExecutor this_loop() const;
  // Loop `index` (below `worker_count()`).
  IoExecutor loop(size_t index) const;
  size_t worker_count() const;
  BlockingPool& blocking_pool();

  // Which runtime loop an executor (or a strand of one) runs on; nothing for any other executor.
  struct LoopRef {
    AsyncRuntime* runtime;
    size_t index;
  };
  static std::optional<LoopRef> loop_of(const IoExecutor& executor);
  // The loop whose handlers the calling thread runs right now (as its worker or its stand-in);
  // nothing on any other thread and inside a bridged step. Reads a thread-local mark only.
  static std::optional<LoopRef> serving_loop();

  // Starts `task` on the next loop; its exception, if any, is dropped.
  void spawn(Task<void> task);

  // Runs `task` on the next loop and waits for it on the calling thread; rethrows its exception.
  // REQUIRES: the calling thread is not one of this runtime's workers.
  template <class T>
  T block_on(Task<T> task) {
    std::optional<T> out;
    block_on_erased(store_result(std::move(task), &out));
    return std::move(*out);
  }
  void block_on(Task<void> task) { block_on_erased(std::move(task)); }

  // Stops the workers early; pending tasks are dropped. Idempotent.
  void stop();

  // The runtime whose worker (or stand-in for a worker) is the calling thread, or null.
  static AsyncRuntime* current();

 private:
  struct Impl;
  explicit AsyncRuntime(std::unique_ptr<Impl> impl);
  template <class T>
  static Task<void> store_result(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
  void block_on_erased(Task<void> task);

  std::unique_ptr<Impl> impl_;
};

}  // namespace lanternwick
