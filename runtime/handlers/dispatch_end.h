// The end of a dispatched run: whoever sees it first (the run's exit watcher, a stop, a status
// read, the monitor) marks it in the run's launch record, and only that first one reports it, as
// one "dispatch_ended" log line and one analytics event. The exit watcher is a detached thread per
// run started as a child of this process: it waits for the agent to end, marks the end "exited"
// and takes the run off the work list "dispatches.json". The agent keeps no pipe to this process
// (its output goes to its launch log), so nothing here can fill and stall it.
// Thread-safety: any thread; every call blocks on the file system. `note_dispatch_end` holds no
// lock between its steps; the launch records' lock decides the first writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "runtime/state/analytics_handle.h"

namespace lanternwick {

// The analytics duration word of a run that lasted `seconds`: "under_1m" (also when negative),
// "1_5m", "5_15m", "15_60m", "over_60m".
std::string_view dispatch_duration_bucket(int64_t seconds);

// Marks the launch ended as `outcome` at `end_time` (with the exit code when given). True when
// this call wrote the mark, and then only it logs "dispatch_ended" {"outcome"} and, with a handle,
// queues the analytics event {"outcome","duration"} timed from the record's "launched_at".
bool note_dispatch_end(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view outcome,
                       int64_t end_time, std::optional<int64_t> exit_code, AnalyticsHandle* analytics);

// The exit watcher's body: waits for the child `pid` to end, leaving it unreaped while the end is
// noted so that its id cannot be reused meanwhile, notes the end "exited" (the exit status when it
// exited by itself, none for a signal or a failed wait) at `clock`'s time of the end, forgets the
// run's record and reaps it.
void watch_dispatch_exit(const std::filesystem::path& data_folder, const std::string& launch_id, int32_t pid,
                         const Clock& clock, std::shared_ptr<AnalyticsHandle> analytics);

// Starts the watcher on a detached thread named "lanternwick-dispatch". When no thread can be
// had, logs "dispatch_watch" {"result":"unwatched"}: the monitor then finds the end at the run's
// deadline. `clock` (the one that dated the launch) must outlive the watcher.
void start_dispatch_exit_watch(const std::filesystem::path& data_folder, const std::string& launch_id, int32_t pid,
                               const Clock& clock, std::shared_ptr<AnalyticsHandle> analytics);

}  // namespace lanternwick
