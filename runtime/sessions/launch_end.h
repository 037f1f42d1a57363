// Marking a launch record as ended, once: the session watch, parking, limit resume, resuming,
// dispatch and the end of a session record how a launch's session ended, and a launch that never
// started is closed in the form workflow linking reads.
// Thread-safety: any thread; takes `launch_records_lock()` for the read-modify-write and blocks
// on the file system, so the service runs it through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace lanternwick {

// Sets "ended" {"kind", "at", and "exit_code" when given} and "ended_at" on the launch's record,
// drops the cached session pictures and writes the record. False, changing nothing, when the
// record is missing or already ended; else whether the write succeeded.
bool mark_launch_ended(const std::filesystem::path& data_folder, std::string_view launch_id, std::string_view kind,
                       int64_t at, std::optional<int64_t> exit_code);

// Sets "ended" "not_started" and "ended_at" (`at`, null when none) on the launch's record, drops
// the cached session pictures, then reopens each launch whose "continued_as" names it (those of
// its "continued_from", or every launch when it has no such list or no record), so that the next
// launch of the workflow continues that one. False, changing nothing, for an id outside the
// launch-id rule or a record already ended; false after the reopening when the record is missing
// or its write failed; else true. The launch records are listed by `clock`, the one `at` came from.
bool mark_launch_not_started(const std::filesystem::path& data_folder, std::string_view launch_id,
                             std::optional<int64_t> at, const Clock& clock);

}  // namespace lanternwick
