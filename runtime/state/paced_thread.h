// One background job at a time on a thread of its own, started at most once per gap: the session
// watch's tick. The thread is joined before the next one starts and when the owner goes, so no
// job outlives the runtime state it works for (a detached one could still be writing files while
// the process exits).
// Thread-safety: `start` and `join` may be called from any thread; `join` and the destructor wait
// for a running job, so the service calls `join` through the blocking bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/sized_thread.h"

namespace lanternwick {

class PacedThread {
 public:
  PacedThread() = default;
  PacedThread(const PacedThread&) = delete;
  PacedThread& operator=(const PacedThread&) = delete;
  ~PacedThread() { join(); }

  // Starts `job` unless the last turn was less than `gap_seconds` before `now` (a last turn after
  // `now` does not count) or the last job still runs; a turn that finds the job running still
  // counts as the last turn. True when it started.
  bool start(int64_t now, int64_t gap_seconds, std::function<void()> job) EXCLUDES(mutex_);
  // Waits for the running job, if any.
  void join() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  SizedThread thread_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  int64_t last_start_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<std::atomic<bool>> running_ GUARDED_BY(mutex_) = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lanternwick
