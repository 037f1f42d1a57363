#include "base/unix_time.h"

#include <cstdio>

namespace lanternwick {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::string> format_unix_time(int64_t unix_secs) {
  if (unix_secs < kFirstSecond || unix_secs > kLastSecond) return std::nullopt;
  const int64_t days = floor_div(unix_secs, 86400);
  const int64_t second_of_day = unix_secs - days * 86400;
  // Civil date from a count of days since 1970-01-01 (proleptic Gregorian calendar), counted in
  // 400-year eras that begin on 1 March so the leap day falls at the end of a year.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  // Room for every field at its widest: the range check keeps them short, which GCC cannot see.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(second_of_day / 3600),
                static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
  return std::string(text);
}

std::optional<int64_t> civil_unix_seconds(int64_t y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

bool date_digits(std::string_view text, size_t& pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  out = value;
  return true;
}

bool date_char(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<int64_t> rfc3339_unix_seconds(std::string_view t) {
  size_t p = 0;
  int y, mo, d, h, mi, s;
  if (!date_digits(t, p, 4, y) || !date_char(t, p, '-') || !date_digits(t, p, 2, mo) || !date_char(t, p, '-') ||
      !date_digits(t, p, 2, d)) {
    return std::nullopt;
  }
  if (p >= t.size() || (t[p] != 'T' && t[p] != 't' && t[p] != ' ')) return std::nullopt;
  ++p;
  if (!date_digits(t, p, 2, h) || !date_char(t, p, ':') || !date_digits(t, p, 2, mi) || !date_char(t, p, ':') ||
      !date_digits(t, p, 2, s)) {
    return std::nullopt;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    if (p == start) return std::nullopt;
  }
  if (p >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[p] == 'Z' || t[p] == 'z') {
    ++p;
  } else if (t[p] == '+' || t[p] == '-') {
    const int sign = t[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!date_digits(t, p, 2, oh) || !date_char(t, p, ':') || !date_digits(t, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  auto local = civil_unix_seconds(y, mo, d, h, mi, s);
  if (!local) return std::nullopt;
  return *local - offset;
}

}  // namespace lanternwick
