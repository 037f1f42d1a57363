// "error-counts.json": the application's own errors per UTC day, class (the event's name) and
// code, as the daily record moves them out of the event log's error tally. The file is
// {"days": {"<day number>": {"<class>": {"<code>": count}}}}, compact, days in numeric order,
// classes and codes in byte order; it is removed instead of written when no day is left.
// Thread-safety: no state; every call blocks on the file system. Writers hold the event log's
// error counts lock (EventLog::error_counts_lock); readers need no lock, as every write replaces
// the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace lanternwick {

inline constexpr char kErrorCountsFile[] = "error-counts.json";
inline constexpr uint64_t kErrorCountsReadLimit = uint64_t{1} << 20;

// Day number (UTC days since 1970) to class to code to count.
using ErrorDays = std::map<int64_t, std::map<std::string, std::map<std::string, int64_t>>>;

// The days of the file at `path`; empty for a missing, unreadable or invalid file (a "days"
// missing or repeated, a day name that is not a decimal 64-bit integer, a count that is not a
// whole 64-bit number, anything after the document).
ErrorDays read_error_counts(const std::filesystem::path& path);
// Writes the days privately, or removes the file when there are none; failures are ignored.
void write_error_counts(const std::filesystem::path& path, const ErrorDays& days);

}  // namespace lanternwick
