// The service's step lock: one fair (first come, first served), non-reentrant asynchronous lock
// that serializes the service's long labelled steps ("renewal", "usage_renewal", "rotate",
// "balance", "continuity", ...). A holder may record its stages with `mark`; a hold of 5 whole
// seconds or more is logged as "transaction_held" with the label, the held milliseconds and one
// field per stage ("rest" last). The lock guards no value of its own: the store's write lock and
// the runtime state's slots are taken inside it, never the other way round.
// Thread-safety: any task on any loop may wait for it; a `StepGuard` is used by its one holder.
// A holder must never ask for the lock again while it holds it: the second wait never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "base/clock.h"
#include "core/log/event_log.h"

namespace lanternwick {

inline constexpr std::chrono::seconds kStepHeldReport{5};

class StepGuard {
 public:
  StepGuard(StepGuard&&) noexcept = default;
  StepGuard& operator=(StepGuard&&) = delete;
  // Reports a long hold, then hands the lock to the longest waiter.
  ~StepGuard();

  // Appends (stage, whole milliseconds since the last mark or the acquisition).
  void mark(std::string stage);
  const std::string& label() const { return label_; }

 private:
  friend class StepLock;
  StepGuard(AsyncMutex::Guard permit, std::string label, const Clock& clock, EventLog* log);

  AsyncMutex::Guard permit_;
  std::string label_;
  const Clock* clock_;
  EventLog* log_;
  std::vector<std::pair<std::string, uint64_t>> marks_;
  std::chrono::steady_clock::time_point acquired_at_, last_mark_at_;
};

class StepLock {
 public:
  // `log` null: the process's event log.
  explicit StepLock(const Clock& clock = system_clock(), EventLog* log = nullptr) : clock_(&clock), log_(log) {}

  // Waits for the lock in arrival order. Dropping the wait leaves the queue without the lock.
  Task<StepGuard> acquire(std::string label);
  bool held() const { return mutex_.locked(); }
  size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  const Clock* clock_;
  EventLog* log_;
};

// Stage names of a holder; the convenience the callers use.
inline void mark_step(StepGuard& guard, std::string stage) { guard.mark(std::move(stage)); }

}  // namespace lanternwick
