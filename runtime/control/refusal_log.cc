#include "runtime/control/refusal_log.h"

#include <string>
#include <utility>

#include "core/log/event_log.h"

namespace lanternwick {

namespace {

void write_line(int status, std::string_view reason, uint64_t count) {
  log_event("control_refused", {{"status", status}, {"reason", std::string(reason)}, {"count", count}});
}

}  // namespace

void RefusalLog::note(int status, std::string_view reason) {
  const auto now = clock_.steady_now();
  uint64_t count = 0;
  {
    MutexLock lock(mutex_);
    Tally* tally = nullptr;
    for (Tally& t : tallies_) {
      if (t.reason == reason) tally = &t;
    }
    if (!tally) tally = &tallies_.emplace_back(Tally{status, reason});
    tally->status = status;
    ++tally->held;
    if (tally->next_line_at && now < *tally->next_line_at) return;
    count = std::exchange(tally->held, 0);
    tally->next_line_at = now + kInterval;
  }
  write_line(status, reason, count);
}

void RefusalLog::flush() {
  std::vector<Tally> due;
  {
    MutexLock lock(mutex_);
    for (Tally& t : tallies_) {
      if (t.held > 0) due.push_back(Tally{t.status, t.reason, std::exchange(t.held, 0)});
    }
  }
  for (const Tally& t : due) write_line(t.status, t.reason, t.held);
}

}  // namespace lanternwick
