// What the launch records tell about past and running launches: a page of the newest launches,
// the records of named launches, one launch's lineage (the launches that led to it, "up", and
// those it started or that continued it, "down"), the names a person reads on a record, and the
// events an agent session reports while it runs (its provider session, transcript, turns and an
// end at a usage limit).
// Thread-safety: any thread; every call blocks on files and runs through the blocking bridge.
// The listing and the lineage read without a lock and may see a record just before or after a
// change; `apply_launch_event` holds `launch_records_lock()` for its read, change and write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/session_markers.h"
#include "runtime/operations/operation_records.h"

namespace lanternwick {

namespace launch_history_message {
inline constexpr char kNoSuchLaunch[] = "No launch has that id. List them with lanternwick sessions --history.";
inline constexpr char kLaunchIdCount[] = "Give from 1 to 64 launch ids.";
}  // namespace launch_history_message

// What one pass over many launch records reads once and then reuses: the sessions folder's
// names, the launch logs folder's names, and each run home's owner and state. It belongs to one
// caller and one pass.
class LaunchReadCache {
 public:
  explicit LaunchReadCache(const std::filesystem::path& data_folder);

  SessionsListing& sessions() { return sessions_; }
  // True when the logs folder holds `name`, or when it cannot be listed (then the file itself
  // is looked at).
  bool logs_hold(const std::string& name) { return logs_.holds(name); }
  // The state word and start time the run home gives `launch_id`: "ended" when its
  // ".session.json" cannot be read or names another launch (or names one where `launch_id` is
  // none, or none where it is one).
  SessionState home_state(const std::filesystem::path& home, const std::optional<std::string>& launch_id,
                          const Clock& clock);

 private:
  struct Home {
    std::optional<std::optional<std::string>> owner;  // none: ".session.json" unreadable
    std::optional<SessionState> state;                // computed on first use
  };
  FolderListing logs_;
  SessionsListing sessions_;
  std::map<std::filesystem::path, Home> homes_;
};

// The record with "state" ("starting", "running", "ended" or "unknown" from its home's markers
// while the home's ".session.json" names this launch, "ended" when it names another or cannot be
// read; without a home "running" while a hosted session of it is recorded, else "ended"),
// "started_at" when it lacks one or holds null, "log" for a dispatched launch (its "launched_by" names a "dispatch") whose log file exists, and "attachable" and
// "viewers" while a hosted session of it lives.
json::Value launch_with_state(const std::filesystem::path& data_folder, json::Value record, const Clock& clock);
// The same through the cache of the caller's pass, which its records share.
json::Value launch_with_state(const std::filesystem::path& data_folder, json::Value record, const Clock& clock,
                              LaunchReadCache& cache);

// The record with the names a person reads: "label" (its account's), "context_name" (its
// organization's) and "agent" (from its provider when it names none).
json::Value launch_record_value(const Snapshot& snapshot, json::Value record);

struct LaunchPage {
  std::vector<json::Value> launches;  // with their state, newest "launched_at" first
  uint64_t total = 0;                 // launch files under a valid id
  std::optional<int64_t> next_before;
};

// The newest `limit` launches (none: 500; 0 counts as 1, above 500 as 500) launched before
// `before` when given.
LaunchPage list_recent_launches(const std::filesystem::path& data_folder, std::optional<uint64_t> limit,
                                std::optional<int64_t> before, const Clock& clock);

// {"launch": the record with its state, "up": [...], "down": [...]}, each walk at most 64 entries.
Result<json::Value> launch_history(const std::filesystem::path& data_folder, std::string_view launch_id,
                                   const Clock& clock);

struct NamedLaunches {
  std::vector<json::Value> launches;  // in the order of the ids
  std::vector<std::string> missing;
};

// The distinct ids in first-seen order, 1 to 64 of them; else kLaunchIdCount.
Result<std::vector<std::string>> check_launch_ids(const std::vector<std::string>& ids);

// The rows of the ids that have a launch record (the records with their state, built with one
// lookup table for the call) and the ids without one, both in the order of the ids.
NamedLaunches collect_launch_rows(const std::filesystem::path& data_folder, const std::vector<std::string>& ids,
                                  const Clock& clock);

// Records one event of a launch's agent session at `now`: {"recorded": whether the record was
// changed and written}, with "nested": true when the event came from another provider session
// than the launch's own. A provider session id is kept only when it has 1 to 128 letters, digits,
// '.', '-' or '_'; a transcript only when it is an absolute path of 1 to 4096 bytes without a
// control character; a start that keeps neither is not recorded.
json::Value apply_launch_event(const std::filesystem::path& data_folder, std::string_view launch_id,
                               op::LaunchEventKind event, std::optional<std::string> provider_session_id,
                               std::optional<std::string> transcript, const std::optional<std::string>& source,
                               int64_t now);

}  // namespace lanternwick
