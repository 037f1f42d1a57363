// The activity digest's records and files: how often each named event of the event log happened
// and how it ended, hour by hour ("digests/hourly-YYYY-MM.jsonl", one `Hourly` line per hour) and
// day by day ("digests/daily-YYYY-MM.jsonl", one `Daily` line per day), and the hours a stop had
// not written yet ("digests/open.json"). Also the day, hour and month texts every time of the
// digest is written in (UTC only). Every failure here is silent: an unreadable file or line gives
// no records, an append that cannot be made loses its line.
// Thread-safety: no state; every call blocks on the file system. The monthly files are written
// only by the monitor pass's digest step, "open.json" only by the stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/log/event_log.h"

namespace lanternwick {

inline constexpr char kDigestFolder[] = "digests";
inline constexpr char kHourlySchema[] = "ops.digest.hourly@1";
inline constexpr char kDailySchema[] = "ops.digest.daily@1";
inline constexpr char kOtherOperations[] = "other_operations";

struct OpCount {
  std::string op;
  OutcomeCounts counts;
  friend bool operator==(const OpCount&, const OpCount&) = default;
};

// An operation whose failures rose in one hour, against the hour just before.
struct Risen {
  std::string op;
  uint64_t failed = 0;
  uint64_t previous = 0;
  friend bool operator==(const Risen&, const Risen&) = default;
};

struct Hourly {
  std::string from;  // hour texts
  std::string to;
  std::vector<OpCount> ops;  // byte order of "op"
  OutcomeCounts total;
  std::vector<Risen> risen;
  friend bool operator==(const Hourly&, const Hourly&) = default;
};

struct DailyRisen {
  std::string op;
  uint64_t hours = 0;
  uint64_t failed = 0;
  friend bool operator==(const DailyRisen&, const DailyRisen&) = default;
};

struct Daily {
  std::string day;
  uint64_t hours = 0;
  std::vector<OpCount> ops;
  OutcomeCounts total;
  std::vector<DailyRisen> risen;
  friend bool operator==(const Daily&, const Daily&) = default;
};

struct OpenHour {
  int64_t hour = 0;  // a multiple of 3600
  std::map<std::string, OutcomeCounts> ops;
  friend bool operator==(const OpenHour&, const OpenHour&) = default;
};

// Whole UTC days since 1970, rounded toward minus infinity.
int64_t digest_day_number(int64_t unix_secs);
// "YYYY-MM-DD" of a day number; empty outside the years -9999 to 9999.
std::string digest_day_text(int64_t day_number);
// The day number of a "YYYY-MM-DD" text naming a real Gregorian date (February 29 only in leap
// years); none for any other text.
std::optional<int64_t> day_number_of_date(std::string_view text);
// "YYYY-MM" of a moment; none outside the supported years.
std::optional<std::string> month_key(int64_t unix_secs);
// year x 12 + month - 1 of a month key ("2024-05" gives 24292); none for another text.
std::optional<int64_t> month_number(std::string_view key);
// "YYYY-MM-DDTHH:00:00Z" of the hour that holds `unix_secs`.
std::string digest_hour_text(int64_t unix_secs);
// The start of the hour an `Hourly` names in its "from"; none when it cannot be read.
std::optional<int64_t> hour_start_of(const Hourly& record);
// The counts' sums over a list of operations.
OutcomeCounts sum_counts(const std::vector<OpCount>& ops);
// 1 to 48 characters: a lower-case ASCII letter, then lower-case letters, digits or underscores.
bool is_operation_name(std::string_view name);

std::filesystem::path digest_folder(const std::filesystem::path& data_dir);
std::filesystem::path hourly_file(const std::filesystem::path& data_dir, const std::string& month);
std::filesystem::path daily_file(const std::filesystem::path& data_dir, const std::string& month);

// Compact JSON of a record, fields in their declared order.
std::string hourly_json(const Hourly& record);
std::string daily_json(const Daily& record);
// A record from its object or from the array of its field values; none when a field is missing,
// of the wrong type, or a count that is negative, fractional or beyond 64 bits.
std::optional<Hourly> read_hourly(const json::Value& value);
std::optional<Daily> read_daily(const json::Value& value);

// Every readable record of a monthly file, in file order; nothing for a missing, unreadable or
// not valid UTF-8 file. An unreadable line is skipped and hides nothing after it.
std::vector<Hourly> read_hourly_lines(const std::filesystem::path& file);
std::vector<Daily> read_daily_lines(const std::filesystem::path& file);
std::vector<Hourly> read_hourly_month(const std::filesystem::path& data_dir, const std::string& month);

// Appends one line to a monthly file, creating the digest folder (0700) and the file (0600).
// A file that does not end in a line feed (its last line was torn by a crash) gets one first, so
// the torn line stays alone and the new record stays readable. Failures lose the line silently.
void append_record_line(const std::filesystem::path& file, std::string_view record_json);

// "open.json": the whole array at once through "open.json.tmp" and a rename (the temporary file
// is removed when the write fails), and its reading (none when the file cannot be read or parsed
// whole; a repeated name in "ops" keeps its later counts).
void write_open_hours(const std::filesystem::path& data_dir, const std::vector<OpenHour>& hours);
std::vector<OpenHour> read_open_hours(const std::filesystem::path& data_dir);

}  // namespace lanternwick
