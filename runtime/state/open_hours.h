// The event log's hour counts that no digest step has written yet, saved by the service's stop to
// "digests/open.json" so that the next run's first digest step can write them.
// Thread-safety: takes the log's digest lock for the copy only; blocks on the file system.
#pragma once

#include <filesystem>

#include "core/log/event_log.h"

namespace lanternwick {

// Saves the closed hours and the open hour (when it counted anything, or when a digest step ran
// in it), leaving out every hour not later than the last one the digest wrote. Nothing is written
// (and no folder made) when no hour is left; a failed write is dropped.
void save_open_hours(EventLog& log, const std::filesystem::path& data_dir);

}  // namespace lanternwick
