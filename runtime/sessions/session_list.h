// The session list: the one picture of what runs on this computer that the session watch, the
// session tree, parking, the duty officer and limit resume share. It joins the machine sessions
// view (every running Claude Code and Codex process with its folder, start, launch id and how
// long its folder's transcripts have been quiet) with the launch records of the last day and
// the (provider session id, pid) pairs of the running Claude Code sessions. Building it also
// moves each launch record to the session id its process runs now.
//
// The last list is kept process-wide for readers within a few seconds of each other; it is
// reused only for the same data folder, while young enough and while the session-cache
// generation is unchanged (`clear_session_caches` drops it).
// Thread-safety: any thread. Builds run one at a time under `session_list_build_lock()`, which is
// taken before the launch records lock and before the cache's own lock; the cache's lock is held
// only to copy in or out. Every build blocks on /proc and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/mutex.h"
#include "runtime/sessions/machine_sessions.h"

namespace lanternwick {

struct SessionList {
  // "sessions" (rows with "pid", "agent", "folder", "started_at", "last_write_at", "quiet",
  // "quiet_minutes", "launch_id", "managed"), the counts, "observed_at" and "degraded".
  json::Value view;
  // The launch records written in the last day, with "log_written_at" and "home_running" where
  // they apply.
  std::vector<json::Value> launches;
  // (provider session id, pid) of each running Claude Code session.
  std::vector<std::pair<std::string, uint32_t>> processes;
};

Mutex& session_list_build_lock();

// Builds the list at `now`: the view, then (unless degraded) the launch session correction, then
// the recent launches with their log times and running homes; stores a copy as the last list.
// REQUIRES: `session_list_build_lock()` held.
SessionList list_nested_sessions(const std::filesystem::path& data_folder, int64_t now,
                                 const Clock& clock = system_clock());

// The last list and when it was built when it belongs to `data_folder` (compared by path
// components), 0 <= now - built < `max_age_secs` and no cache clearing came since; otherwise a
// fresh list built at `now` under the build lock (a thread that waited for the lock takes the
// list the holder just built).
std::pair<int64_t, SessionList> session_list_cached(const std::filesystem::path& data_folder, int64_t now,
                                                    int64_t max_age_secs, const Clock& clock = system_clock());

// Only the look-up of `session_list_cached`: the last list and when it was built, under the same
// rules, or none; never builds one.
std::optional<std::pair<int64_t, SessionList>> cached_session_list(const std::filesystem::path& data_folder,
                                                                   int64_t now, int64_t max_age_secs);

// For each live session's pid, how many live launches it started itself (a launch's caller is
// its "launched_by"."caller_launch_id", else its "parent"; a launch naming itself counts for
// nothing); "complete" is false while the view could not see everything.
struct LaunchLinks {
  std::map<uint32_t, uint64_t> children;
  bool complete = true;
};

LaunchLinks launch_links_of(const SessionList& list);

// When the last list of `data_folder` was built and a copy of its view's "sessions", whatever its
// age or generation; none without one, or when a thread failed while holding the cache.
std::optional<std::pair<int64_t, json::Value>> last_listed_sessions(const std::filesystem::path& data_folder);

// The launch links of the session list at most 15 s old.
LaunchLinks session_launch_links(const std::filesystem::path& data_folder, int64_t now,
                                 const Clock& clock = system_clock());

}  // namespace lanternwick
