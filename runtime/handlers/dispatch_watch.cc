#include "runtime/handlers/dispatch_watch.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/json/json_members.h"
#include "base/saturating.h"
#include "core/log/event_log.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "runtime/handlers/dispatch_end.h"
#include "runtime/handlers/dispatch_stop.h"
#include "runtime/sessions/launch_history.h"
#include "runtime/sessions/launch_session_file.h"

namespace lanternwick {
namespace {

constexpr int64_t kEndGrace = 10;
constexpr int64_t kFreshLog = 599;
constexpr int64_t kExtensionStep = 600;

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v ? *v : json::Value::null();
}

json::Value duty_line(std::map<std::string, json::Value> members) {
  json::Value::Members sorted;
  for (auto& [key, value] : members) sorted.push_back({key, std::move(value)});
  return json::Value::object(std::move(sorted));
}

// A run marked stopped or timed out: stopped again while its process still runs.
void repeat_stop(const std::filesystem::path& data_folder, const DispatchRecord& run, const json::Value& view,
                 int64_t now, const Clock& clock, const StopRounds& rounds) {
  const json::Value end = member_or_null(view, "ended");
  const json::Value kind = member_or_null(end, "kind");
  if (!kind.is_string() || (kind.as_string() != "timed_out" && kind.as_string() != "stopped")) {
    return forget_dispatch(data_folder, run.launch_id);
  }
  const json::Value dispatch = member_or_null(view, "dispatch");
  if (!member_or_null(dispatch, "target").is_null()) return forget_dispatch(data_folder, run.launch_id);
  const json::Value launch_id = member_or_null(view, "launch_id");
  if (!launch_id.is_string()) return forget_dispatch(data_folder, run.launch_id);
  if (std::optional<int64_t> at = json::integer_of(end, "at"); at && saturating_sub(now, *at) < kEndGrace) return;
  if (stop_in_progress(launch_id.as_string())) return;
  std::optional<std::filesystem::path> folder = read_launch_session_json(data_folder, view);
  if (!folder) return forget_dispatch(data_folder, run.launch_id);
  Result<std::optional<int32_t>> pid = read_session_pid(*folder, clock);
  if (!pid.ok() || !pid->has_value()) return forget_dispatch(data_folder, run.launch_id);

  const bool stopped = end_local_session(*folder, clock, rounds).ok();
  const bool duty = kind.as_string() == "timed_out";
  duty_log_locked(data_folder, duty_line({{"at", member_or_null(end, "at")},
                                          {"action", json::Value::string("dispatch_stop")},
                                          {"reason", json::Value::string(duty ? "deadline" : "person")},
                                          {"by", json::Value::string(duty ? "duty" : "person")},
                                          {"launch_id", launch_id},
                                          {"folder", member_or_null(view, "working_directory")},
                                          {"deadline", member_or_null(dispatch, "deadline")},
                                          {"outcome", json::Value::string(stopped ? "stopped" : "failed")},
                                          {"ended", json::Value::object({{"kind", kind}})},
                                          {"finished_at", json::Value::signed_integer(now)}}));
  if (stopped) forget_dispatch(data_folder, run.launch_id);
}

// The new deadline of a run at its deadline, or none when it must time out.
std::optional<int64_t> extension_deadline(const std::filesystem::path& data_folder, const json::Value& view,
                                          int64_t now) {
  const std::optional<int64_t> log_at = launch_log_written_at(data_folder, view);
  const json::Value dispatch = member_or_null(view, "dispatch");
  const std::optional<int64_t> deadline = json::integer_of(dispatch, "deadline");
  if (!deadline) return std::nullopt;
  const std::optional<int64_t> launched_at = json::integer_of(view, "launched_at");
  int64_t limit = 0;
  if (const std::optional<int64_t> minutes = json::integer_of(dispatch, "timeout_minutes")) {
    if (*minutes <= 0 || __builtin_mul_overflow(*minutes, 60, &limit)) return std::nullopt;
  } else if (!launched_at || __builtin_sub_overflow(*deadline, *launched_at, &limit) || limit <= 0) {
    return std::nullopt;
  }
  int64_t start = 0;
  if (launched_at) {
    start = *launched_at;
  } else if (__builtin_sub_overflow(*deadline, limit, &start)) {
    return std::nullopt;
  }
  if (!log_at || now - *log_at > kFreshLog) return std::nullopt;
  int64_t cap = INT64_MAX;
  int64_t triple = 0;
  if (!__builtin_mul_overflow(limit, 3, &triple) && __builtin_add_overflow(start, triple, &cap)) cap = INT64_MAX;
  if (now >= cap) return std::nullopt;
  return std::min(cap, now + kExtensionStep);
}

void extend_or_time_out(const std::filesystem::path& data_folder, const DispatchRecord& run, const json::Value& view,
                        int64_t now, const Clock& clock, AnalyticsHandle* analytics, const StopRounds& rounds) {
  const std::optional<int64_t> extended = extension_deadline(data_folder, view, now);
  if (!extended) {
    const bool stopped = stop_dispatch(data_folder, run.launch_id, std::nullopt, "timed_out", now, clock, analytics, rounds).ok();
    log_event("dispatch_timeout", {{"result", stopped ? "stopped" : "failed"}});
    return;
  }
  {
    MutexLock lock(dispatch_records_lock());
    std::vector<DispatchRecord> records = read_dispatch_records(data_folder);
    auto it = std::find_if(records.begin(), records.end(),
                           [&run](const DispatchRecord& r) { return r.launch_id == run.launch_id; });
    if (it == records.end()) return;  // it ended meanwhile
    it->deadline = *extended;
    write_dispatch_records(data_folder, records);
  }
  const uint64_t count = note_dispatch_extension(data_folder, run.launch_id, *extended);
  duty_log_locked(data_folder, duty_line({{"at", json::Value::signed_integer(now)},
                                          {"action", json::Value::string("dispatch_extend")},
                                          {"reason", json::Value::string("log_written")},
                                          {"by", json::Value::string("duty")},
                                          {"outcome", json::Value::string("extended")},
                                          {"launch_id", json::Value::string(run.launch_id)},
                                          {"folder", member_or_null(view, "working_directory")},
                                          {"deadline", member_or_null(member_or_null(view, "dispatch"), "deadline")},
                                          {"extended_until", json::Value::signed_integer(*extended)},
                                          {"extension", json::Value::unsigned_integer(count)}}));
  log_event("dispatch_extended", {{"result", "log_written"}});
}

}  // namespace

std::optional<int64_t> launch_log_written_at(const std::filesystem::path& data_folder, const json::Value& view) {
  const json::Value id = member_or_null(view, "launch_id");
  if (!id.is_string() || !valid_short_id(id.as_string())) return std::nullopt;
  const std::filesystem::path log = data_folder / "launches" / "logs" / (id.as_string() + ".log");
  platform::OsResult<platform::FileStatus> status = platform::link_status(log.string());
  if (!status.ok()) return std::nullopt;
  const int64_t ns = status->modified_ns;
  return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
}

uint64_t note_dispatch_extension(const std::filesystem::path& data_folder, std::string_view launch_id,
                                 int64_t deadline) {
  MutexLock lock(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return 0;
  json::Value* dispatch = json::find_member(*record, "dispatch");
  if (!dispatch || !dispatch->is_object()) return 0;
  uint64_t count = 1;
  if (const json::Value* before = dispatch->find("extensions")) {
    uint64_t n = 0;
    if (before->get_u64(n) && n < UINT64_MAX) count = n + 1;
  }
  json::put_member(*dispatch, "extensions", json::Value::unsigned_integer(count));
  json::put_member(*dispatch, "extended_until", json::Value::signed_integer(deadline));
  return write_launch_record(data_folder, launch_id, *record).ok() ? count : 0;
}

void check_dispatches(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                      AnalyticsHandle* analytics, const StopRounds& rounds) {
  if (!platform::link_status(dispatch_records_path(data_folder).string()).ok()) return;
  std::vector<DispatchRecord> records;
  {
    MutexLock lock(dispatch_records_lock());
    records = read_dispatch_records(data_folder);
  }
  for (const DispatchRecord& run : records) {
    std::optional<json::Value> record = read_launch_record(data_folder, run.launch_id);
    if (!record || !record->is_object()) {
      forget_dispatch(data_folder, run.launch_id);
      continue;
    }
    const json::Value view = launch_with_state(data_folder, std::move(*record), clock);
    if (!member_or_null(view, "ended").is_null()) {
      repeat_stop(data_folder, run, view, now, clock, rounds);
    } else if (member_or_null(view, "state") == json::Value::string("ended")) {
      (void)note_dispatch_end(data_folder, run.launch_id, "exited", now, std::nullopt, analytics);
      forget_dispatch(data_folder, run.launch_id);
    } else if (now >= run.deadline) {
      extend_or_time_out(data_folder, run, view, now, clock, analytics, rounds);
    }
  }
}

}  // namespace lanternwick
