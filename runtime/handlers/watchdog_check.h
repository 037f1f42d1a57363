// The watchdog check: a look from outside at the process that owns the data folder's account
// store. It probes the owner over the control channel, judges the owner's state in one word from
// the probe, the owner run record and the computer's boot time, builds its findings (with
// first-seen times and severities carried over from its previous record), writes them to
// "watchdog.json" and answers the same record. It never stops, restarts or asks anything of the
// owner. Also here: the watchdog setting file "watchdog" and the reader of "watchdog.json".
// Thread-safety: no state; the decisions are pure. `run_watchdog_check` may run on any loop; its
// file work goes through the blocking bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_runtime.h"
#include "base/clock.h"
#include "base/json/json_value.h"
#include "runtime/control/control_client.h"
#include "runtime/control/owner_run.h"

namespace lanternwick {

inline constexpr char kWatchdogSettingFile[] = "watchdog";
inline constexpr char kWatchdogRecordFile[] = "watchdog.json";
inline constexpr std::chrono::seconds kOwnerProbeDeadline{5};

// True only when "watchdog" (at most 64 bytes) holds exactly "off" once white space is trimmed.
bool watchdog_is_off(const std::filesystem::path& data_dir);

// The session watch's state ("session-watch.json"), or null when it is absent or unreadable.
json::Value read_session_watch(const std::filesystem::path& data_dir);

// The stored record of the last check: an object of at most 262,144 bytes whose "version" is the
// integer 1; none otherwise.
std::optional<json::Value> read_watchdog_settings(const std::filesystem::path& data_dir);

// One finding: "code", "severity" ("fail" for owner_down and owner_not_answering, else "warn"),
// "count" (the number of ids, at least 1), "ids" and "first_seen"; keys in byte order.
json::Value owner_health_check(std::string_view code, json::Value::Items ids, int64_t first_seen);

// What the check knows about the recorded owner besides the probe.
struct OwnerFacts {
  std::optional<OwnerRun> run;          // "owner-run.json", none when missing or unreadable
  std::optional<int64_t> booted_at;     // the computer's last boot, none when unknown
  bool (*process_exists)(uint32_t pid);  // signal 0 accepted
};

// "answers", "starting", "stopped", "down" or "not_answering".
std::string owner_word(const OwnerProbe& probe, const OwnerFacts& facts, int64_t now);

// True when the launch (an id of 1 to 64 ASCII letters, digits or hyphens) is not marked ended, its
// session home is known and that home's ".session-pid" names a live process or cannot be read.
bool launch_still_running(const std::filesystem::path& data_dir, std::string_view launch_id, const Clock& clock);

// The dispatch stops of the duty journal whose intent is still open 10 minutes to a day after it
// was written while their launch still runs, in journal order.
std::vector<json::Value> unfinished_stop_acts(const std::filesystem::path& data_dir, int64_t now, const Clock& clock);

// The findings in their order: the owner's, "act_unfinished" (from `unfinished_acts`, duty-log
// records), then the session watch's "board_run_gone" and "duplicate_session" (only while the
// owner answers). `session_watch` is null when absent.
std::vector<json::Value> watchdog_findings(std::string_view word, const std::vector<json::Value>& unfinished_acts,
                                           const json::Value& session_watch,
                                           const std::optional<json::Value>& previous, int64_t now);

// How the check reaches the owner and its files; tests replace the probe or the facts.
struct WatchdogInputs {
  std::chrono::milliseconds probe_deadline = kOwnerProbeDeadline;
  bool (*process_exists)(uint32_t pid) = nullptr;  // null: signal 0 to the process
  std::optional<int64_t> booted_at;                 // read from the system when not given
};

// The whole check. Skipped: {"checked": false, "reason": "off" | "no_owner_record"}; ran: the
// record's keys with "checked": true and "written". Never fails. `now` is `clock`'s reading; the
// launches' session markers are judged by `clock`, which outlives the check.
Task<json::Value> run_watchdog_check(std::filesystem::path data_dir, int64_t now, const Clock& clock,
                                     WatchdogInputs inputs = {});

}  // namespace lanternwick
