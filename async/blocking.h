// Blocking work next to the asynchronous runtime.
// - `run_blocking`: the blocking bridge. Runs a synchronous step in place, on the calling thread,
//   and returns its result. On a runtime worker it first hands the worker's loop to a stand-in
//   thread from the blocking pool, so the loop's other tasks keep running; the calling task is
//   not resumed until the step ends. Hand-back: when the step ends the worker posts a wake-up to
//   its loop and waits until the stand-in has left the handler it runs, so a loop never has two
//   threads running its handlers. Called anywhere else (a thread outside any runtime, a thread
//   already inside a bridged step), it calls the step directly: a nested call never takes a
//   second pool thread. A step must not touch state owned by its loop: the stand-in runs that
//   loop's handlers meanwhile.
// - `spawn_blocking`: awaits a job that runs on the pool; the task resumes on its own executor.
// The bridge makes a `TaskContext` visible to the step through `TaskContext::current()`.
// Thread-safety: both may be called from any thread.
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
#include "async/blocking_pool.h"
#include "async/task_context.h"

namespace lanternwick {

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
