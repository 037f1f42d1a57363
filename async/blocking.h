// Blocking work next to the asynchronous runtime.
// - `BlockingPool`: an elastic pool of threads (at most `max_threads`, 16 MiB stacks) whose idle
//   threads end after the idle timeout. Any thread may submit.
// - `run_blocking`: the blocking bridge. Runs a synchronous step in place, on the calling thread,
//   and returns its result. On a worker of a multi-threaded runtime it first hands the worker's
//   role to a stand-in thread from the blocking pool, so the runtime's other tasks keep running;
//   the calling task is not resumed until the step ends. Called anywhere else (a thread outside
//   any runtime, a thread already inside a bridged step, a single-worker runtime built without a
//   pool), it calls the step directly. A nested call never takes a second pool thread.
// - `spawn_blocking`: awaits a job that runs on the pool; the task resumes on its own executor.
// The bridge makes a `TaskContext` visible to the step through `TaskContext::current()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/async_runtime.h"
#include "async/task_context.h"

namespace lanternwick {

class BlockingPool {
 public:
  BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout, size_t stack_bytes);
  // Runs the jobs still queued, then waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when none is idle and the cap allows. When the system refuses
  // a thread and none is alive to run the job, the process stops with a message naming the error.
  void submit(std::function<void()> job);

  size_t live_threads() const;
  // Threads started over the pool's life; tests use it to see how many hand-overs happened.
  size_t threads_started() const;
  size_t jobs_submitted() const;

  struct State;  // shared with the pool's threads, defined in the .cc

 private:
  std::shared_ptr<State> state_;
};

namespace blocking_detail {
void run_in_place(void (*step)(void*), void* arg);
Task<void> run_on_pool(std::function<void()> job);
}  // namespace blocking_detail

template <class F>
auto run_blocking(F&& step) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    blocking_detail::run_in_place([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
                                  &step);
  } else {
    std::optional<R> out;
    struct Frame {
      std::remove_reference_t<F>* step;
      std::optional<R>* out;
    } frame{&step, &out};
    blocking_detail::run_in_place(
        [](void* raw) {
          auto* f = static_cast<Frame*>(raw);
          f->out->emplace((*f->step)());
        },
        &frame);
    return std::move(*out);
  }
}

// The same, with `context` as the step's `TaskContext::current()`.
template <class F>
auto run_blocking(const TaskContext& context, F&& step) -> std::invoke_result_t<F&> {
  ScopedTaskContext scope(context);
  return run_blocking(std::forward<F>(step));
}

// Runs `job` on the current runtime's blocking pool (directly on a new thread of its own when the
// caller is on no runtime) and resumes the awaiting task on its executor with the job's result.
// The job's exception is rethrown in the task.
template <class F>
auto spawn_blocking(F job) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  struct Outcome {
    Slot value{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  std::function<void()> erased = [job = std::make_shared<F>(std::move(job)), outcome] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
      } else {
        outcome->value.emplace((*job)());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await blocking_detail::run_on_pool(std::move(erased));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace lanternwick
