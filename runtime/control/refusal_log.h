// The control server's record of the requests it refuses. Each refusal is counted under its
// reason word; a reason's "control_refused" line goes to the event log at most once an interval
// and carries "count", the refusals it stands for. Callers without the token can so never push
// the person's own lines out of the log's rotation, however many requests they send. The first
// refusal of a reason after a quiet interval is logged at once; those that follow within the
// interval are counted and logged with that reason's next line, or by `flush` at the server's stop.
// Thread-safety: `note` and `flush` may be called from any thread; one mutex guards the tallies and
// is never held while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lanternwick {

class RefusalLog {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  // `clock` must outlive the log; its steady time spaces the lines.
  explicit RefusalLog(const Clock& clock) : clock_(clock) {}

  // Counts one refusal. `reason` is one of the server's fixed reason words, a literal: it is kept
  // by reference.
  void note(int status, std::string_view reason);
  // Logs every reason's refusals not yet in a line.
  void flush();

 private:
  struct Tally {
    int status = 0;
    std::string_view reason;
    uint64_t held = 0;  // refusals counted since the reason's last line
    std::optional<std::chrono::steady_clock::time_point> next_line_at;
  };

  const Clock& clock_;
  Mutex mutex_;
  std::vector<Tally> tallies_ GUARDED_BY(mutex_);  // a handful: one per reason word
};

}  // namespace lanternwick
