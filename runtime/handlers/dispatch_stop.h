// Stopping a dispatched run and settling its books: the end mark (marked before any signal, so
// the run's exit watcher leaves the stop's kind in place; taken back when the process would not
// end), the work list, and an intent line and a closing line in the duty journal "duty.jsonl".
// The second form, the gone check, only clears the books of a run that no longer runs. A run on
// another machine (its record's dispatch "target", or the caller's target when this computer has
// no record of the id) is ended there over ssh. While a stop of a run with a record is under
// way its launch id is listed in `stops_in_progress`, which the monitor's dispatch step passes
// over.
// Thread-safety: any thread; a stop blocks on files and on the process's end (up to two rounds
// of `end_local_session`), so callers run it through the blocking bridge. The locks it takes are
// taken one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/dispatched_stop.h"
#include "runtime/state/analytics_handle.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kNoLaunch[] = "No launch has that id. List them with lanternwick sessions --history.";
inline constexpr char kNotDispatched[] = "This launch was not started by lanternwick dispatch.";
inline constexpr char kStillRunning[] = "This board run is still running, so it was left alone. Refresh to see it now.";
}  // namespace dispatch_message

// True while a stop of the launch is under way.
bool stop_in_progress(std::string_view launch_id);

// Sets "ended" and "ended_at" back to null when the record's end mark has `kind`, under the
// launch records' lock; anything else is left as it is.
void revert_launch_end(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind);

// {"launch_id","state"}: "stopped" when this stop marked the end as `end_kind` ("stopped" for a
// person, "timed_out" for the monitor), else "already_ended". Without a record of the id, a
// `target` and a plain id stop the run there alone: {"launch_id","state","target"}, nothing but
// the journal written. `ssh` runs the other machine's stop (none: ssh under two minutes). `now`
// dates every mark and journal line; the session's markers are judged at `clock`'s time.
Result<json::Value> stop_dispatch(const std::filesystem::path& data_folder, const std::string& launch_id,
                                  const std::optional<std::string>& target, std::string_view end_kind, int64_t now,
                                  const Clock& clock, AnalyticsHandle* analytics, const StopRounds& rounds = {},
                                  const SshRunner& ssh = {});

// {"launch_id","state":"already_ended"} for a run that no longer runs, after marking it "exited"
// and forgetting it; kStillRunning for a live run or one on another machine. Signals nothing.
Result<json::Value> stop_dispatch_if_gone(const std::filesystem::path& data_folder, const std::string& launch_id,
                                          int64_t now, const Clock& clock, AnalyticsHandle* analytics);

}  // namespace lanternwick
