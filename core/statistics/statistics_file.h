// "statistics.json": the tallies, session tallies and folder names of the statistics record
// across runs. The file is one compact JSON object {"version":1,"tallies":{..},"names":{..},
// "sessions":{..}} ("names" and "sessions" only when not empty), members of each map in byte
// order of their keys; a tally object has its eight first counters always and "cost_micros",
// "cost_estimated" and "mismatched" only when not zero. The proxy's recovery of the day's spend
// reads the same file.
// Thread-safety: any thread may call; every call blocks on the file system, so asynchronous code
// runs these through the blocking bridge. Saves of one record are serialized by its save lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/log/event_log.h"
#include "core/statistics/statistics.h"

namespace lanternwick {

inline constexpr char kStatisticsFileName[] = "statistics.json";
inline constexpr uint64_t kStatisticsReadLimit = 8'388'608;

// The file's text. When it would exceed `limit` bytes, the oldest tallies and session tallies
// are left out until it fits (and the names of folders no tally names any more), so that what
// is written can always be read back.
std::string statistics_file_text(StatisticsContent content, uint64_t limit = kStatisticsReadLimit);

// Reads a file's text: "version" (an unsigned 32-bit number) and "tallies" are required; a member
// repeated in the file object or in a tally object, a tally without one of its eight first
// counters, or text after the object makes it invalid. Of the tallies only keys that parse and
// carry no session id are kept; of the sessions only keys of a day, a tab and a session id.
Result<StatisticsContent> parse_statistics_file(std::string_view text);

// The record of the data folder as loaded at `now`; never fails. A missing or unsafe file gives
// an empty record. A file of ours that is too large or not valid statistics also gives an empty
// record, but is first renamed to "statistics.json.damaged-<now>" and logged as
// "statistics_set_aside", so that the next save does not destroy what it held.
std::unique_ptr<Statistics> load_statistics(const std::filesystem::path& data_dir, int64_t now,
                                            EventLog& log = process_event_log());

// Saves the record when it has unsaved changes and either `force` is set or 900 seconds passed
// since the last save: retention, a copy, the file written whole and privately, and the event
// "statistics_saved" {"outcome": "written" or "failed", "rows": tallies written}. A failed write
// leaves the record unsaved so the next call tries again.
void flush_statistics(Statistics& statistics, const std::filesystem::path& data_dir, int64_t now, bool force,
                      EventLog& log = process_event_log());

}  // namespace lanternwick
