// Capacity breaches: a stretch of time in which more sessions count than this computer's limit
// allows. When one begins, the marker "capacity-breach.json" (since when, the limit, the count and
// the counted sessions, at most 64) is written, one line is appended to "capacity-breaches.jsonl"
// (at most 100 lines and 1 MiB) and "capacity_breach" is logged; when the count falls back to the
// limit, or no limit is set, the marker goes. Figures marked degraded change nothing.
// Thread-safety: any thread; the process-wide set of data folders with an open breach sits behind
// its own mutex, held only to test, add or remove one folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

// `figures`: {"cap","used","board_share","degraded"}; `listing`: a machine sessions view; `now`
// is `clock`'s reading.
void record_capacity_breach(const std::filesystem::path& data_folder, const json::Value& figures,
                            const json::Value& listing, int64_t now, const Clock& clock);

void append_capacity_breach(const std::filesystem::path& data_folder, const json::Value& line);

}  // namespace lanternwick
