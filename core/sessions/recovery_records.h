// The records of agent sessions stopped by a usage limit or a billing problem: "recovery.json"
// of the data folder (at most 4 MiB and 1024 records read, 512 kept), the identifiers of pruned
// records in "recovery-pruned.json", the pruning rules (stale open stops cancelled after a day,
// every stop removed after seven days), the sessions that open stops hold, and the two changes
// that close stops: finishing one stop and settling every open stop of a continued session.
// Thread-safety: every read-change-write holds `recovery_lock()` from before `load_recovery` to
// after `write_recovery`; readers that never write (`held_recovery_sessions`) take no lock and
// never write what they pruned. The lock covers the threads of one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace recovery_message {
inline constexpr char kUnreadable[] = "Recovery records could not be read. Restore the private file before continuing.";
inline constexpr char kInvalid[] = "The recovery record is invalid or conflicts with an existing stop.";
}  // namespace recovery_message

struct Wait {
  std::string event;
  std::string session;
  std::string account;
  std::string provider;  // "claude" or "codex"
  std::string pool;
  std::string directory;
  int64_t stopped_at = 0;
  std::string state;  // "waiting", "claimed", "resumed", "cancelled"
  std::optional<std::string> selected_account;
  std::string kind = "limit";  // "limit" or "billing"
  uint32_t attempt = 0;
  std::optional<std::string> mode;  // "capacity" or "probe"
};

// The record as "recovery.json" holds it, keys in the file's order ("mode" and
// "selected_account" null when unset).
json::Value recovery_record_to_json(const Wait& w);
// The same record as answers carry it: the same twelve keys in ascending byte order. A folder that
// is not valid UTF-8 cannot be written: "path contains invalid UTF-8 characters".
Result<json::Value> recovery_record_answer(const Wait& w);

// 1 to 160 ASCII letters, digits, '-', '_' or ':'.
bool valid_stop_identifier(std::string_view id);

Mutex& recovery_lock();

Result<std::vector<Wait>> load_recovery(const std::filesystem::path& data_folder);
std::vector<std::string> prune_recovery(std::vector<Wait>& records, int64_t now,
                                        const std::optional<std::string>& kept);
// REQUIRES: recovery_lock() held.
Status write_recovery(const std::filesystem::path& data_folder, std::vector<Wait>& records, int64_t now,
                      std::vector<std::string> pruned, const std::optional<std::string>& kept);
std::vector<std::string> load_pruned_events(const std::filesystem::path& data_folder);
std::set<std::string> held_recovery_sessions(const std::filesystem::path& data_folder, int64_t now);

// Closes stop `event`: resumed turns "claimed" into "resumed" (a "waiting" stop is refused),
// otherwise an open stop becomes "cancelled". A finished or pruned stop answers success.
Status finish_recovery(const std::filesystem::path& data_folder, const std::string& event, bool resumed, int64_t now);

// Marks every open stop of `session` "resumed"; gives how many.
Result<uint64_t> mark_session_continued(const std::filesystem::path& data_folder, const std::string& session,
                                        int64_t now);

}  // namespace lanternwick
