// The digest step of the monitor pass: turns the event log's hour counts into the digest files.
// On the first step of a process it takes up what the previous run left (the latest hourly line
// on disk, the hours saved in "digests/open.json", which it removes); on every step it notes the
// current hour as one the service was up in, closes the open hour once a later one has begun,
// writes each closed hour as one `Hourly` line (with the operations whose failures rose against
// the hour before, each logged as "failures_rose" {"op", "failed", "previous"}), has the days
// that ended built, runs the daily catch-up once per process, and removes the monthly files
// older than the current month and the three before it. Every failure is silent.
// Thread-safety: one step at a time (the monitor pass); takes the log's digest lock only for
// work in memory, never across a file call. Blocks on the file system: run it on the bridge.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/log/event_log.h"

namespace lanternwick {

// An operation has risen with at least this many failures in an hour, and at least twice those
// of the hour before (counted as at least 1).
inline constexpr uint64_t kRisenFloor = 10;
inline constexpr int64_t kDigestMonthsKept = 3;

// `now`: the pass's wall-clock time in whole seconds since 1970 (UTC).
void roll_digest(EventLog& log, const std::filesystem::path& data_dir, int64_t now);

}  // namespace lanternwick
