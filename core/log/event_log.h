// The event log: every subsystem records what it does as a named event with a few fields.
// `log_event` counts problems per day and operations per hour and outcome in memory, and appends
// one compact JSON line (members ordered by key) to "lanternwick.log" once a destination is
// installed. The log file is for people; nothing reads it back. It is rotated before a write
// would take it past the size limit, keeping the current file and four numbered older ones.
//
// `EventLog` is one log: counts and destination. The process has one (`process_event_log`),
// which `install_event_log` and `log_event` use; tests build their own on a temporary folder and
// a manual clock.
// Thread-safety: every member may be called from any thread. Problem counts, operation counts and
// the file each have their own lock, taken one after the other and never two at once; the file
// lock covers rotation, open, append and close, so lines never interleave. The error counts
// lock is the one lock taken before another (the problem counts' lock).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/log/event_field.h"
#include "platform/user_folders.h"

namespace lanternwick {

struct LogSettings {
  std::filesystem::path folder;  // absolute
  uint64_t size_limit = 5'242'880;
  int file_count = 5;  // the current file and file_count - 1 numbered older ones
};

// The settings for this process: the log folder (platform/user_folders: LANTERNWICK_LOG_DIR
// when set to an absolute path, else the person's log folder), or none when the log is off.
std::optional<LogSettings> event_log_settings(const platform::EnvLookup& env = platform::process_env);

// Problem counts: (day since the epoch, problem name, code) to a count.
using ProblemCounts = std::map<std::tuple<int64_t, std::string, std::string>, uint64_t>;

struct OutcomeCounts {
  uint64_t ok = 0;
  uint64_t failed = 0;
  uint64_t unknown = 0;
  friend bool operator==(const OutcomeCounts&, const OutcomeCounts&) = default;
};

struct HourCounts {
  int64_t start = 0;  // Unix seconds, a multiple of 3600
  std::map<std::string, OutcomeCounts> by_operation;
};

// The last hour the digest wrote: its start and its operations' counts as written.
struct WrittenHour {
  int64_t start = 0;
  std::map<std::string, OutcomeCounts> ops;
  friend bool operator==(const WrittenHour&, const WrittenHour&) = default;
};

// The activity digest's state: the hours the log counts into, and what the digest step
// (core/log/digest_roll.h) and the stop (runtime/state/open_hours.h) keep of their work.
struct DigestState {
  std::optional<HourCounts> current;  // the open hour
  std::vector<HourCounts> finished;   // closed hours not yet written, in the order they ended
  // The last hour written, or after the first step the latest hour found on disk; nothing up to
  // it is written or saved again.
  std::optional<WrittenHour> last_hour_written;
  // Hours in which a digest step ran and that no step has taken for writing yet.
  std::set<int64_t> hours_seen;
  std::optional<int64_t> first_step_at;  // none: the previous run is not taken up yet
  bool catch_up_done = false;            // the daily catch-up of this process has started
  int64_t names_day = 0;                 // Unix seconds, a multiple of 86400
  std::set<std::string> names_today;     // at most kMaxOperationNamesPerDay
};

inline constexpr size_t kMaxOperationNamesPerDay = 4095;

class EventLog {
 public:
  explicit EventLog(const Clock& clock) : clock_(clock) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Sets where lines go. Only the first call takes effect; later ones drop their settings and
  // give false. Until then events are counted but no line is written.
  bool install(LogSettings settings) EXCLUDES(file_mutex_);

  // Counts the event and appends its line. Never fails and never throws: a line that cannot be
  // written is dropped without a trace, and the next event tries again from the start.
  void log(std::string_view name, std::span<const EventField> fields) noexcept;

  ProblemCounts problem_counts() const EXCLUDES(problems_mutex_);
  // The error tally's move to and from its file ("error-counts.json"): the whole tally, leaving it
  // empty, and the adding back of counts that could not be kept. REQUIRES: the caller holds
  // `error_counts_lock`, which serializes all work on the file and is taken before the tally lock.
  ProblemCounts take_problem_counts() REQUIRES(error_counts_mutex_) EXCLUDES(problems_mutex_);
  void put_back_problem_counts(const ProblemCounts& counts) REQUIRES(error_counts_mutex_) EXCLUDES(problems_mutex_);
  Mutex& error_counts_lock() RETURN_CAPABILITY(error_counts_mutex_) { return error_counts_mutex_; }
  // Runs `f` on the digest state under its lock, the lock the counting takes (for the digest
  // step and the stop; never held across a file call).
  void with_digest_state(const std::function<void(DigestState&)>& f) EXCLUDES(operations_mutex_);

 private:
  void write_line(const std::string& line) EXCLUDES(file_mutex_);

  const Clock& clock_;
  Mutex error_counts_mutex_ ACQUIRED_BEFORE(problems_mutex_);
  mutable Mutex problems_mutex_;
  ProblemCounts problems_ GUARDED_BY(problems_mutex_);
  Mutex operations_mutex_;
  DigestState operations_ GUARDED_BY(operations_mutex_);
  Mutex file_mutex_;
  std::optional<LogSettings> destination_ GUARDED_BY(file_mutex_);
};

// The process's event log, on the system clock.
EventLog& process_event_log();

// Installs the destination of the process's log, once per process; a later call is ignored.
void install_event_log(LogSettings settings);

// Logs to the process's event log. Fields keep the caller's order; see `EventLog::log`.
void log_event(std::string_view name, std::initializer_list<EventField> fields = {});
void log_event(std::string_view name, std::span<const EventField> fields);

}  // namespace lanternwick
