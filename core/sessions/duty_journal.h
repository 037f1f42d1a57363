// The duty officer's settings "duty.json" and the duty journal "duty.jsonl" shared by the duty
// officer, the limit resume, the dispatch stop and the closing of a session copy: each writes an
// intent before it acts and an outcome after, and reads the others' records to avoid acting
// twice. This module owns the settings' format with its defaults and ranges, the locked append
// (under "duty.lock", waiting for it; the newest 500 records, whatever their size) and the
// small lookups over journal records. The reader `read_duty_log` lives in `session_journals`.
// Thread-safety: no state; any thread. Every call but the pure lookups blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace duty_message {
inline constexpr char kUnreadable[] =
    "The duty officer's settings (duty.json) could not be read. Set them again, or delete duty.json for the "
    "defaults.";
inline constexpr char kOutOfRange[] =
    "Give the duty officer's limits in range: stuck, waiting and idle minutes from 10 to 1440, maximum age hours "
    "from 1 to 72.";
inline constexpr char kNotSaved[] = "The duty officer's settings could not be saved.";
inline constexpr char kUnreadableKept[] =
    "The duty officer's settings (duty.json) could not be read, so nothing was changed and the file was kept. "
    "Repair or delete duty.json, then set them again.";
}  // namespace duty_message

inline constexpr char kDutySettingsFile[] = "duty.json";

struct DutySettings {
  bool on = true;
  uint32_t stuck_minutes = 45;
  uint32_t waiting_minutes = 60;
  uint32_t idle_minutes = 60;
  uint32_t max_age_hours = 4;
  friend bool operator==(const DutySettings&, const DutySettings&) = default;
};

// The settings, the defaults when "duty.json" is missing; the unreadable message for a link, a
// file over 4096 bytes, bad JSON, a key outside the five or given twice, or a value out of range.
// The file is an object of the five keys (each optional) or an array of the values in order.
Result<DutySettings> load_duty_settings(const std::filesystem::path& data_folder);

// Checks the ranges (the out-of-range message) and writes the five keys compactly in their order.
Status save_duty_settings(const std::filesystem::path& data_folder, const DutySettings& settings);

// {"on","stuck_minutes","waiting_minutes","idle_minutes","max_age_hours"} in that order.
json::Value duty_settings_json(const DutySettings& settings);

// Appends the record (written compactly, the keys of every object in byte order) to the journal
// under "duty.lock"; the newest 500 records stay, and old lines that are not JSON go (a line with
// bytes that are not UTF-8 is kept as it was). Failures are not reported.
void duty_log_locked(const std::filesystem::path& data_folder, const json::Value& record);

// The object with the keys of every object in it, nested ones too, in ascending byte order.
json::Value sorted_record(json::Value value);

// The open intents of the dispatch stop and the limit resume: records whose "action" is
// "dispatch_stop" or "limit_resume" and "phase" "intent" (a later intent of the same "session"
// replacing an open one), less those a later record of the same "action", "session" and "pid"
// with an "outcome" closed; only those whose integer "at" is at most 3599 s before `now`, in order.
std::vector<json::Value> action_records_json(const std::vector<json::Value>& records, int64_t now);

// The sessions the newest unfinished restart wave still handles ("pending", "ending",
// "resuming"); empty without one.
std::set<std::string> restart_wave_sessions(const std::filesystem::path& data_folder, int64_t now);

}  // namespace lanternwick
