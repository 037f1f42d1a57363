// Time stamps as text: whole Unix seconds written as RFC 3339 UTC ("2026-01-02T03:04:05Z"), the
// form of the event log and of every time another module writes as text; RFC 3339 texts read
// back; and the calendar arithmetic and digit scanning that readers of other date forms share.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// YYYY-MM-DDTHH:MM:SSZ, 20 characters; none when the year falls outside 0000 to 9999.
std::optional<std::string> format_unix_time(int64_t unix_secs);

// The Unix seconds of an RFC 3339 date and time (fraction dropped, offset applied); none when the
// text is not one.
std::optional<int64_t> rfc3339_unix_seconds(std::string_view text);

// Unix seconds of a checked proleptic Gregorian calendar time, UTC; seconds may be 60.
std::optional<int64_t> civil_unix_seconds(int64_t year, int month, int day, int hour, int minute, int second);

// Date scanning: exactly `n` ASCII digits at `pos`, or the one character `c` there; on success
// `pos` moves past them.
bool date_digits(std::string_view text, size_t& pos, size_t n, int& out);
bool date_char(std::string_view text, size_t& pos, char c);

}  // namespace lanternwick
