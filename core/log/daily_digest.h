// Daily building of the activity digest: one UTC day's `Hourly` lines summed into one `Daily`
// line of that month's daily file, once per day (a day whose line exists is never built again),
// and the catch-up that builds each of the 40 days before today that has hourly lines but no
// daily line. Failures are silent, as everywhere in the digest files.
// Thread-safety: no state; called by the digest step of the monitor pass only, one call at a
// time. Blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>

namespace lanternwick {

// A day names at most this many operations besides "other_operations"; the rest are folded in.
inline constexpr size_t kDailyOperationNames = 4095;
inline constexpr int64_t kCatchUpDays = 40;

void build_daily_digest(const std::filesystem::path& data_dir, int64_t day_number);
void catch_up_daily_digests(const std::filesystem::path& data_dir, int64_t now);

}  // namespace lanternwick
