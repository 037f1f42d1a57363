// The session form of the `statistics` operation: the tallies of one agent session, or of the
// sessions one launch started (its provider session and its nested ones, as its launch record
// names them), over the last 1 to 90 days, in total, by session and by day.
// Thread-safety: no state; the record's state lock is held only while its maps are copied. The
// launch form reads the launch record: run it on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/statistics/statistics.h"

namespace lanternwick {

namespace statistics_message {
inline constexpr char kSessionOrLaunch[] = "Name a session or a launch, not both.";
inline constexpr char kSessionId[] = "A session id is 1 to 128 letters, digits, dots, underscores or hyphens.";
inline constexpr char kNoLaunch[] = "No launch with this id is recorded here.";
}  // namespace statistics_message

// {"sessions", "days", "from", "to", "found", "total", "by_session", "by_day"} for the ids.
json::Value tally_sessions(const Statistics& statistics, const std::vector<std::string>& ids, int64_t days,
                           int64_t now);

// The answer for `session` or for `launch_id` (with "launch_id" added), or the refusal.
Result<json::Value> session_statistics(const Statistics& statistics, const std::filesystem::path& data_dir,
                                       const std::optional<std::string>& session,
                                       const std::optional<std::string>& launch_id, int64_t days, int64_t now);

}  // namespace lanternwick
