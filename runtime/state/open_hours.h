// The event log's hourly operation tallies that no digest has taken yet, saved by the service's
// stop to "digests/open.json" so the next run's digest can read them back.
// Thread-safety: takes the log's tally lock for the copy only; blocks on the file system.
#pragma once

#include <filesystem>

#include "core/log/event_log.h"

namespace lanternwick {

// Writes the closed hours the log keeps and the open hour when it counted anything, oldest
// first, as a compact JSON array of {"hour", "ops": {name: {"ok", "failed", "unknown"}}}.
// Nothing is written (and no folder made) when there is no hour to keep; a failed write is
// dropped.
void save_open_hours(EventLog& log, const std::filesystem::path& data_dir);

}  // namespace lanternwick
