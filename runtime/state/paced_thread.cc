#include "runtime/state/paced_thread.h"

#include <system_error>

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
  try {
    thread_ = std::thread([job = std::move(job), running = running_] {
      // An unexpected failure ends this job only, never the process, and the next turn may start.
      try {
        job();
      } catch (...) {
      }
      running->store(false);
    });
  } catch (const std::system_error&) {
    running_->store(false);  // no thread could be started: the next turn tries again
    return false;
  }
  return true;
}

void PacedThread::join() {
  std::thread finishing;
  {
    MutexLock lock(mutex_);
    finishing = std::move(thread_);
  }
  if (finishing.joinable()) finishing.join();
}

}  // namespace lanternwick
