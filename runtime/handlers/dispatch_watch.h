// The monitor's look at the dispatched runs of "dispatches.json", once a pass: a run that ended by
// itself is noted and forgotten; a run at its deadline whose launch log was written in the last
// ten minutes is extended, ten minutes at most and never past three times its limit from its
// start, else timed out through the stop; a run marked stopped or timed out whose process still
// runs is stopped again. What it did shows in the work list, the launch records, the duty
// journal and the event log; nothing is answered.
// Thread-safety: any thread, one pass at a time; blocks on files and on stops, so the pass runs
// it through the blocking bridge. The work list's lock is held only for its reads and each
// extension's rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/sessions/dispatched_stop.h"
#include "runtime/state/analytics_handle.h"

namespace lanternwick {

// The launch log's modification time in whole seconds ("launches/logs/<launch_id>.log", the link
// itself); none for a launch id that is not 1 to 64 letters, digits or hyphens, or no such file.
std::optional<int64_t> launch_log_written_at(const std::filesystem::path& data_folder, const json::Value& view);

// Counts one more extension to `deadline` in the launch record's "dispatch" ("extensions",
// "extended_until"); the new count, or 0 when the record has no dispatch or was not written.
uint64_t note_dispatch_extension(const std::filesystem::path& data_folder, std::string_view launch_id,
                                 int64_t deadline);

// One look at the pass time `now`, the pass's reading of `clock`, which judges the sessions'
// markers.
void check_dispatches(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                      AnalyticsHandle* analytics, const StopRounds& rounds = {});

}  // namespace lanternwick
