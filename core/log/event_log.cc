#include "core/log/event_log.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/log/event_problem.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "base/unix_time.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::string_view kLogFileName = "lanternwick.log";

// Text values that leave an operation's outcome unknown rather than ok.
constexpr std::array<std::string_view, 16> kUnknownOutcomeWords = {
    "held",    "paced",      "absent",     "denied",      "locked",       "unknown",
    "refused", "skipped",    "deferred",   "declined",    "no_account",   "superseded",
    "unconfirmed", "rate_limited", "provider_held", "outcome_unknown",
};

enum class Outcome { ok, failed, unknown };

Outcome outcome_of(bool problem, std::span<const EventField> fields) {
  if (problem) return Outcome::failed;
  for (const EventField& field : fields) {
    const auto* text = std::get_if<std::string>(&field.value);
    if (text == nullptr) continue;
    for (std::string_view word : kUnknownOutcomeWords) {
      if (*text == word) return Outcome::unknown;
    }
  }
  return Outcome::ok;
}

// The line: "at", "event" and the caller's fields, ordered by key byte by byte; a field named
// "at" or "event" never replaces the logger's own, and a repeated key keeps its later value.
std::string build_line(int64_t now, std::string_view name, std::span<const EventField> fields) {
  // Null stands for the logger's own two members.
  std::map<std::string_view, const EventField::Value*> members{{"at", nullptr}, {"event", nullptr}};
  for (const EventField& field : fields) {
    if (field.key == "at" || field.key == "event") continue;
    members.insert_or_assign(field.key, &field.value);
  }
  const std::optional<std::string> at = format_unix_time(now);
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    if (value == nullptr) {
      if (key == "event") {
        w.string(name);
      } else if (at) {
        w.string(*at);
      } else {
        w.null();
      }
      continue;
    }
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // A path or a text from outside may hold bytes that are no UTF-8; the line stays JSON.
            w.string(utf8_lossy(v));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.integer(v);
          } else {
            w.boolean(v);
          }
        },
        *value);
  }
  w.end_object();
  std::string line = std::move(w).take();
  line.push_back('\n');
  return line;
}

std::string numbered(const std::string& base, int n) { return base + "." + std::to_string(n); }

// Moves the current file aside: the oldest numbered file goes, each other moves up one number.
bool rotate(const std::string& base, int file_count) {
  if (file_count <= 1) return platform::remove_file(base).ok();
  (void)platform::remove_file(numbered(base, file_count - 1));
  for (int k = file_count - 2; k >= 1; --k) {
    if (!platform::file_status(numbered(base, k)).ok()) continue;
    if (!platform::rename_file(numbered(base, k), numbered(base, k + 1)).ok()) return false;
  }
  return platform::rename_file(base, numbered(base, 1)).ok();
}

}  // namespace

std::optional<LogSettings> event_log_settings(const platform::EnvLookup& env) {
  std::optional<std::filesystem::path> folder = platform::log_folder(env);
  if (!folder) return std::nullopt;
  return LogSettings{.folder = std::move(*folder)};
}

bool EventLog::install(LogSettings settings) {
  MutexLock lock(file_mutex_);
  if (destination_) return false;
  destination_ = std::move(settings);
  return true;
}

void EventLog::log(std::string_view name, std::span<const EventField> fields) noexcept {
  try {
    const int64_t now = clock_.unix_now_secs();
    const std::optional<EventProblem> problem = runtime_event_kind_name(name, fields);
    if (problem) {
      MutexLock lock(problems_mutex_);
      ++problems_[{now / 86400, problem->name, problem->code}];
    }
    const Outcome outcome = outcome_of(problem.has_value(), fields);

    if (is_event_word(name)) {
      MutexLock lock(operations_mutex_);
      DigestState& ops = operations_;
      const int64_t hour = now - now % 3600;
      if (!ops.current) {
        ops.current = HourCounts{.start = hour, .by_operation = {}};
      } else if (ops.current->start < hour) {
        ops.finished.push_back(std::move(*ops.current));
        ops.current = HourCounts{.start = hour, .by_operation = {}};
      }
      const int64_t day = now - now % 86400;
      if (ops.names_day != day) {
        ops.names_today.clear();
        ops.names_day = day;
      }
      std::string counted(name);
      if (!ops.names_today.contains(counted)) {
        if (ops.names_today.size() < kMaxOperationNamesPerDay) {
          ops.names_today.insert(counted);
        } else {
          counted = "other_operations";
        }
      }
      OutcomeCounts& counts = ops.current->by_operation[counted];
      switch (outcome) {
        case Outcome::ok: ++counts.ok; break;
        case Outcome::failed: ++counts.failed; break;
        case Outcome::unknown: ++counts.unknown; break;
      }
    }

    write_line(build_line(now, name, fields));
  } catch (...) {
    // Logging never fails its caller; an event lost to memory exhaustion is simply not recorded.
  }
}

void EventLog::write_line(const std::string& line) {
  MutexLock lock(file_mutex_);
  if (!destination_) return;
  const std::string folder = destination_->folder.string();
  if (!ensure_private_dir(folder).ok()) return;
  const std::string path = (destination_->folder / kLogFileName).string();

  platform::OsResult<platform::FileStatus> st = platform::link_status(path);
  if (st.ok() && st->size > 0 && st->size + line.size() > destination_->size_limit) {
    if (!rotate(path, destination_->file_count)) return;
  }
  // Non-blocking so that something other than a plain file planted at the path cannot hold the
  // caller; for a regular file the flag changes nothing.
  platform::OsResult<UniqueFd> fd = platform::open_file(path, {.access = platform::Access::write,
                                                               .create = true,
                                                               .append = true,
                                                               .follow_links = false,
                                                               .non_blocking = true,
                                                               .mode = 0600});
  if (!fd.ok()) return;
  (void)platform::write_all(fd->get(), line);
}

ProblemCounts EventLog::problem_counts() const {
  MutexLock lock(problems_mutex_);
  return problems_;
}

ProblemCounts EventLog::take_problem_counts() {
  MutexLock lock(problems_mutex_);
  return std::exchange(problems_, {});
}

void EventLog::put_back_problem_counts(const ProblemCounts& counts) {
  MutexLock lock(problems_mutex_);
  for (const auto& [key, count] : counts) {
    uint64_t& kept = problems_[key];
    kept = count > UINT64_MAX - kept ? UINT64_MAX : kept + count;
  }
}

void EventLog::with_digest_state(const std::function<void(DigestState&)>& f) {
  MutexLock lock(operations_mutex_);
  f(operations_);
}

EventLog& process_event_log() {
  static EventLog* log = new EventLog(system_clock());  // never destroyed: threads may log at exit
  return *log;
}

void install_event_log(LogSettings settings) { process_event_log().install(std::move(settings)); }

void log_event(std::string_view name, std::initializer_list<EventField> fields) {
  process_event_log().log(name, std::span<const EventField>(fields.begin(), fields.size()));
}

void log_event(std::string_view name, std::span<const EventField> fields) { process_event_log().log(name, fields); }

}  // namespace lanternwick
