// The one asynchronous runtime: a Boost.Asio io_context run by worker threads (one per core by
// default, 16 MiB stacks each), C++20 coroutines as tasks (`Task<T>`), and the elastic pool of
// blocking threads that the blocking bridge and `spawn_blocking` use.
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
  // 0 picks one worker per processor core.
  size_t worker_threads = 0;
  size_t stack_bytes = size_t{16} << 20;
  size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
};

class AsyncRuntime {
 public:
  // On failure: "Lanternwick could not start its runtime." followed by the system's reason.
  static Result<std::unique_ptr<AsyncRuntime>> start(RuntimeConfig config = {});
  // Stops the io_context, joins the workers and then the blocking pool.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  IoExecutor executor() const;
  BlockingPool& blocking_pool();
  size_t worker_count() const;

  // Starts `task` on the runtime's workers; its exception, if any, is dropped.
  void spawn(Task<void> task);

  // Runs `task` on the workers and waits for it on the calling thread; rethrows its exception.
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
  friend class BlockingBridgeAccess;
};

}  // namespace lanternwick
