#include "core/statistics/tally.h"

#include <cstdio>
#include <limits>

namespace lanternwick {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  return a > top - b ? top : a + b;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void add_tally(Tally& into, const Tally& from) {
  uint64_t Tally::*const fields[] = {
      &Tally::requests,          &Tally::ok,          &Tally::limited,     &Tally::failed,
      &Tally::input_tokens,      &Tally::output_tokens, &Tally::cache_read_tokens,
      &Tally::cache_write_tokens, &Tally::cost_micros, &Tally::cost_estimated, &Tally::mismatched};
  for (auto field : fields) into.*field = saturating_add(into.*field, from.*field);
}

bool is_session_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t unix_day(int64_t unix_secs) { return unix_secs / 86400 - (unix_secs % 86400 < 0 ? 1 : 0); }

std::string day_text(int64_t unix_secs) {
  const int64_t days = unix_day(unix_secs);
  // Every request of a day asks for the same text.
  thread_local int64_t kept_days = std::numeric_limits<int64_t>::min();
  thread_local std::string kept;
  if (days == kept_days) return kept;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  kept = text;
  kept_days = days;
  return kept;
}

std::string statistics_key(const TallyKeyFields& f) {
  std::string key;
  write_statistics_key({f.day, f.account, f.pool, f.client, f.folder, f.session}, key);
  return key;
}

void write_statistics_key(const TallyKeyParts& p, std::string& out) {
  out.clear();
  out.reserve(p.day.size() + p.account.size() + p.pool.size() + p.client.size() + p.folder.size() +
              p.session.size() + 5);
  for (std::string_view field : {p.day, p.account, p.pool, p.client}) {
    out += field;
    out += '\t';
  }
  out += p.folder;
  if (!p.session.empty()) {
    out += '\t';
    out += p.session;
  }
}

std::optional<TallyKeyFields> split_tab_fields(std::string_view key) {
  std::string_view fields[6];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    if (count == 6) return std::nullopt;
    const size_t tab = key.find('\t', start);
    fields[count++] = key.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (count < 4 || (count == 6 && !is_session_id(fields[5]))) return std::nullopt;
  return TallyKeyFields{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                        std::string(fields[3]), std::string(fields[4]), std::string(fields[5])};
}

}  // namespace lanternwick
