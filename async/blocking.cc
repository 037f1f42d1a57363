#include "async/blocking.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/sized_thread.h"
#include "async/runtime_internal.h"

namespace lanternwick {

namespace asio = boost::asio;

struct BlockingPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  size_t stack_bytes;

  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> jobs;
  size_t live = 0;
  size_t idle = 0;
  size_t started = 0;
  size_t submitted = 0;
  bool closing = false;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->closing) break;
      ++state->idle;
      bool woke = state->work_ready.wait_for(lock, state->idle_timeout, [&] {
        return !state->jobs.empty() || state->closing;
      });
      --state->idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --state->live;
  if (state->live == 0) state->all_gone.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout,
                           size_t stack_bytes)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
  state_->stack_bytes = stack_bytes;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work_ready.notify_all();
  state_->all_gone.wait(lock, [&] { return state_->live == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  ++state_->submitted;
  // Idle threads first; a new thread only when every live one is busy with an earlier job.
  if (state_->idle >= state_->jobs.size()) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->live >= state_->max_threads) return;
  ++state_->live;
  ++state_->started;
  auto started = SizedThread::start(state_->stack_bytes, [state = state_] { pool_thread(state); });
  if (started.ok()) {
    started->detach();
    return;
  }
  --state_->live;
  --state_->started;
  if (state_->live == 0) {
    std::fprintf(stderr, "Lanternwick stopped: %s\n", started.message().c_str());
    std::abort();
  }
}

size_t BlockingPool::live_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

size_t BlockingPool::threads_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

size_t BlockingPool::jobs_submitted() const {
  std::lock_guard lock(state_->mutex);
  return state_->submitted;
}

namespace blocking_detail {

void run_in_place(void (*step)(void*), void* arg) {
  WorkerMark* mark = current_worker_mark();
  if (mark == nullptr) {
    step(arg);
    return;
  }
  // Hand the worker's role to a stand-in that serves the io_context until the step is over;
  // the stand-in finishes the handler it is running when that happens, then returns to the pool.
  auto done = std::make_shared<std::atomic<bool>>(false);
  mark->stand_ins->fetch_add(1);
  mark->pool->submit([mark_copy = *mark, done]() mutable {
    set_worker_mark(&mark_copy);
    while (!done->load(std::memory_order_acquire) && !mark_copy.io->stopped()) {
      try {
        mark_copy.io->run_one_for(std::chrono::milliseconds(5));
      } catch (...) {
        // As on a worker: a failed bare handler does not end the stand-in's service.
      }
    }
    set_worker_mark(nullptr);
    mark_copy.stand_ins->fetch_sub(1);
  });
  struct Restore {
    WorkerMark* mark;
    std::shared_ptr<std::atomic<bool>> done;
    ~Restore() {
      done->store(true, std::memory_order_release);
      set_worker_mark(mark);
    }
  } restore{mark, done};
  set_worker_mark(nullptr);
  step(arg);
}

Task<void> run_on_pool(std::function<void()> job) {
  auto executor = co_await asio::this_coro::executor;
  WorkerMark* mark = current_worker_mark();
  BlockingPool* pool = mark ? mark->pool : nullptr;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = [job = std::move(job), shared, executor]() mutable {
          job();
          asio::post(executor, [shared] { std::move (*shared)(); });
        };
        if (pool != nullptr) {
          pool->submit(std::move(work));
        } else {
          auto thread = SizedThread::start(size_t{16} << 20, std::move(work));
          if (!thread.ok()) {
            std::fprintf(stderr, "Lanternwick stopped: %s\n", thread.message().c_str());
            std::abort();
          }
          thread->detach();
        }
      },
      asio::use_awaitable);
}

}  // namespace blocking_detail

}  // namespace lanternwick
