// The record of board dispatches this computer refused for want of room, "dispatch-refusals.json"
// in the data folder: the refusal times of the last day (at most 2000), the newest refused request
// and group, and the open waiting spell (how many refusals since capacity was last found free,
// since when, and when it was freed). Writers take `DispatchRefusalsLock` (a process-wide mutex,
// then an exclusive lock on "dispatch-refusals.lock" for other processes on the same folder),
// load, change and save; readers load without it and see a whole file, since the save replaces it
// at once. An unusable file reads as the empty record; a failed save is dropped.
// Thread-safety: any thread; every call blocks on the file system, the lock also on other holders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "platform/unique_fd.h"

namespace lanternwick {

inline constexpr char kDispatchRefusalsFile[] = "dispatch-refusals.json";

struct DispatchRefusals {
  std::vector<int64_t> refused;  // Unix seconds, oldest first
  std::optional<std::string> newest_request;
  std::optional<int64_t> freed_at;
  uint64_t waiting = 0;
  std::optional<int64_t> waiting_since;
  std::optional<std::string> newest_group;
  friend bool operator==(const DispatchRefusals&, const DispatchRefusals&) = default;
};

// Held from a writer's load to its save. A lock file that cannot be opened or locked leaves the
// guard with the process's mutex alone.
// The mutex guards no memory, only the file's exchanges.
class DispatchRefusalsLock {
 public:
  explicit DispatchRefusalsLock(const std::filesystem::path& data_folder);
  DispatchRefusalsLock(const DispatchRefusalsLock&) = delete;
  DispatchRefusalsLock& operator=(const DispatchRefusalsLock&) = delete;

 private:
  // Declared first, so that it closes (dropping the file lock) after the mutex is released.
  UniqueFd file_;
  std::unique_lock<std::mutex> held_;
};

// The record of the file's text; the empty record for anything but one object of the known keys
// with their types (unknown keys are skipped).
DispatchRefusals parse_dispatch_refusals(std::string_view text);
// Compact, keys in the record's order; "newest_group" only when set.
std::string dispatch_refusals_json(const DispatchRefusals& record);

DispatchRefusals load_dispatch_refusals(const std::filesystem::path& data_folder);
void save_dispatch_refusals(const std::filesystem::path& data_folder, const DispatchRefusals& record);

// One more refusal at `now`: the last day's times kept (at most 2000, newest), the newest request
// and group replaced (cleared when missing or not of their shapes), the spell counted and opened.
void add_dispatch_refusal(DispatchRefusals& record, int64_t now, std::optional<std::string_view> request,
                          std::optional<std::string_view> group);

// The at-capacity refusal of a dispatch of `request` (its board request id, or "inbox"), under
// the lock: the refusal added and saved, and "dispatch_refused" {"reason":"at_capacity"} logged.
void record_dispatch_refused(const std::filesystem::path& data_folder, std::string_view request,
                             std::optional<std::string_view> group, int64_t now);

// A dispatched session started: closes an open spell ("waiting" 0, "freed_at" set unless it was).
// Does nothing, taking no lock, when there is no file; saves nothing when no spell is open.
void free_dispatch_refusals(const std::filesystem::path& data_folder, int64_t now);

// {"count","freed","freed_at","last_at","newest_group","newest_request","per_hour"} (members in
// ascending byte order, as in the answers that carry it) of the refusals in the hour before
// `now`; none without a file or without such a refusal.
std::optional<json::Value> refusals_last_hour(const DispatchRefusals& record, int64_t now);
std::optional<json::Value> refusals_last_hour(const std::filesystem::path& data_folder, int64_t now);

// The open waiting spell: {"count","freed","freed_at","last_at","newest_group","newest_request",
// "since"} (members in ascending byte order), "last_at" the newest refusal (else
// "waiting_since"); none without a file or while "waiting" is 0.
std::optional<json::Value> refusal_status_view(const DispatchRefusals& record);
std::optional<json::Value> refusal_status_view(const std::filesystem::path& data_folder);

}  // namespace lanternwick
