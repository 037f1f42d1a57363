#include "async/blocking_pool.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/sized_thread.h"

namespace lanternwick {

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

BlockingPool::~BlockingPool() { drain(); }

void BlockingPool::drain() {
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

}  // namespace lanternwick
