#include "runtime/state/paced_thread.h"

#include <utility>

namespace lanternwick {

bool PacedThread::start(int64_t now, int64_t gap_seconds, std::function<void()> job) {
  MutexLock lock(mutex_);
  // A start time ahead of `now` (the clock went back) does not hold the next one off.
  if (started_ && now >= last_start_ && now - last_start_ < gap_seconds) return false;
  // The gap counts from this turn even when the last job still runs and nothing starts.
  started_ = true;
  last_start_ = now;
  if (running_->load()) return false;
  // The last job has ended (or none ran): its thread is joined at once.
  if (thread_.joinable()) thread_.join();
  running_->store(true);
  Result<SizedThread> started = SizedThread::start(kOwnThreadStackSize, [job = std::move(job), running = running_] {
    // An unexpected failure ends this job only, never the process, and the next turn may start.
    try {
      job();
    } catch (...) {
    }
    running->store(false);
  });
  if (!started.ok()) {
    running_->store(false);  // no thread could be started: the next turn tries again
    return false;
  }
  thread_ = std::move(*started);
  return true;
}

void PacedThread::join() {
  SizedThread finishing;
  {
    MutexLock lock(mutex_);
    finishing = std::move(thread_);
  }
  if (finishing.joinable()) finishing.join();
}

}  // namespace lanternwick
