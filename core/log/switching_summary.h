// How the automatic account switching and the limit stops went over the seven complete UTC days
// before today, summed from the daily digest lines: {"automatic_switch_failed_share", "days",
// "limit_stop_resumed_share", "limit_stops", "limit_stops_resumed", "rotations",
// "rotations_failed"}. Needs no state of its own, so it reads the same after a restart.
// Thread-safety: no state; reads one or two monthly files (blocking).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json/json_value.h"

namespace lanternwick {

// Never fails: unreadable files and records only make the counts smaller.
json::Value switching_summary(const std::filesystem::path& data_dir, int64_t now);

}  // namespace lanternwick
