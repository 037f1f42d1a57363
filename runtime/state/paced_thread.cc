#include "runtime/state/paced_thread.h"

namespace lanternwick {

bool PacedThread::start(int64_t now, int64_t gap_seconds, std::function<void()> job) {
  MutexLock lock(mutex_);
  if (running_->load()) return false;
  if (started_ && now - last_start_ < gap_seconds) return false;
  // The last job has ended (or none ran): its thread is joined at once.
  if (thread_.joinable()) thread_.join();
  started_ = true;
  last_start_ = now;
  running_->store(true);
  thread_ = std::thread([job = std::move(job), running = running_] {
    job();
    running->store(false);
  });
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
