#include "proxy/usage_reading.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <limits>

namespace lanternwick {
namespace {

int64_t civil_seconds(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<int64_t>(days) * 86'400 + hour * 3600 + minute * 60 + second;
}

bool digits(std::string_view text, int& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS"
bool clock_time(std::string_view text, int& h, int& m, int& s) {
  return text.size() == 8 && text[2] == ':' && text[5] == ':' && digits(text.substr(0, 2), h) &&
         digits(text.substr(3, 2), m) && digits(text.substr(6, 2), s) && h < 24 && m < 60 && s < 61;
}

std::optional<int64_t> checked_date(int year, unsigned month, int day, int h, int m, int s) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return civil_seconds(year, month, static_cast<unsigned>(day), h, m, s);
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Unix seconds as a number, digits in a text, or an RFC 3339 date and time.
std::optional<int64_t> reset_time(const json::Value& value) {
  int64_t n = 0;
  if (value.get_i64(n)) return n;
  double d = 0;
  if (value.is_number() && value.get_double(d) && d >= 0 && d < 1e15) return static_cast<int64_t>(d);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.as_string();
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc()) return n;
    return std::nullopt;
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      !digits(text.substr(0, 4), year) || !digits(text.substr(5, 2), month) || !digits(text.substr(8, 2), day) ||
      !clock_time(text.substr(11, 8), h, m, s) || month < 1 || month > 12) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    size_t n_digits = 0;
    while (n_digits < rest.size() && rest[n_digits] >= '0' && rest[n_digits] <= '9') ++n_digits;
    if (n_digits == 0) return std::nullopt;
    rest.remove_prefix(n_digits);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(rest.substr(1, 2), oh) || !digits(rest.substr(4, 2), om)) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  auto at = checked_date(year, static_cast<unsigned>(month), day, h, m, s);
  if (!at) return std::nullopt;
  return *at - offset;
}

struct WindowOutcome {
  std::optional<UsageWindow> window;
  std::optional<std::string> failure;
};

// A window object with its percentage under `percent_key`; resets at one of `reset_keys`.
WindowOutcome read_window(std::string name, const json::Value* value, std::string_view percent_key, int64_t now,
                          bool cap_percent = false) {
  if (!value || value->is_null()) return {};
  if (!value->is_object()) return {std::nullopt, usage_message::kUnsupported};
  const json::Value* percent = value->find(percent_key);
  double used = 0;
  if (!percent || !percent->get_double(used) || used < 0 || (!cap_percent && used > 100)) {
    return {std::nullopt, usage_message::kUnsupported};
  }
  UsageWindow window{std::move(name), std::min(used, 100.0), std::nullopt};
  if (const json::Value* at = value->find("resets_at"); at && !at->is_null()) {
    window.resets_at = reset_time(*at);
    if (!window.resets_at) return {std::nullopt, usage_message::kResetUnsupported};
  } else if (const json::Value* at2 = value->find("reset_at"); at2 && !at2->is_null()) {
    window.resets_at = reset_time(*at2);
    if (!window.resets_at) return {std::nullopt, usage_message::kResetUnsupported};
  } else if (const json::Value* after = value->find("reset_after_seconds"); after && !after->is_null()) {
    int64_t seconds = 0;
    if (!after->get_i64(seconds) || seconds < 0) return {std::nullopt, usage_message::kResetUnsupported};
    window.resets_at = now + seconds;
  }
  return {std::move(window), std::nullopt};
}

}  // namespace

Result<Usage> read_rate_limit_body(Provider provider, const json::Value& body, int64_t now) {
  if (now <= 0) return Error{usage_message::kTimeInvalid};
  if (!body.is_object()) return Error{usage_message::kUnsupported};
  std::vector<WindowOutcome> outcomes;
  if (provider == Provider::claude) {
    for (const char* name : {"five_hour", "seven_day", "seven_day_sonnet", "seven_day_opus", "seven_day_oauth_apps"}) {
      outcomes.push_back(read_window(name, body.find(name), "utilization", now));
    }
    outcomes.push_back(read_window("spend_limit", body.find("spend_control"), "utilization", now, true));
  } else {
    const json::Value* limits = body.find("rate_limit");
    if (limits && limits->is_object()) {
      outcomes.push_back(read_window("primary", limits->find("primary_window"), "used_percent", now));
      outcomes.push_back(read_window("secondary", limits->find("secondary_window"), "used_percent", now));
    }
  }
  Usage usage;
  usage.observed_at = now;
  usage.source = provider == Provider::claude ? "claude_oauth" : "codex_oauth";
  for (auto& outcome : outcomes) {
    if (outcome.failure) return Error{*outcome.failure};
    if (!outcome.window) continue;
    if (usage.windows.empty() || outcome.window->used_percent > usage.used_percent) {
      usage.used_percent = outcome.window->used_percent;
      usage.resets_at = outcome.window->resets_at;
    }
    usage.windows.push_back(std::move(*outcome.window));
  }
  if (usage.windows.empty()) return Error{usage_message::kNoWindows};
  return usage;
}

std::optional<int64_t> usage_http_date(std::string_view text) {
  int h = 0, m = 0, s = 0, day = 0, year = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text[4] == ' ' && text.substr(25) == " GMT") {
    auto month = month_of(text.substr(8, 3));
    if (month && text[7] == ' ' && text[11] == ' ' && text[16] == ' ' && digits(text.substr(5, 2), day) &&
        digits(text.substr(12, 4), year) && clock_time(text.substr(17, 8), h, m, s)) {
      return checked_date(year, *month, day, h, m, s);
    }
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years within 50 years of 2000 read as 19xx/20xx).
  if (auto comma = text.find(", "); comma != std::string_view::npos && comma >= 6 && text.size() == comma + 24 &&
                                     text.substr(text.size() - 4) == " GMT") {
    std::string_view rest = text.substr(comma + 2);
    auto month = month_of(rest.substr(3, 3));
    if (month && rest[2] == '-' && rest[6] == '-' && rest[9] == ' ' && digits(rest.substr(0, 2), day) &&
        digits(rest.substr(7, 2), year) && clock_time(rest.substr(10, 8), h, m, s)) {
      year += year < 70 ? 2000 : 1900;
      return checked_date(year, *month, day, h, m, s);
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    auto month = month_of(text.substr(4, 3));
    std::string_view day_text = text.substr(8, 2);
    if (day_text[0] == ' ') day_text.remove_prefix(1);
    if (month && digits(day_text, day) && clock_time(text.substr(11, 8), h, m, s) && digits(text.substr(20, 4), year)) {
      return checked_date(year, *month, day, h, m, s);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> usage_retry_after(const HttpHeaders& headers, int64_t now) {
  int64_t reference = now;
  if (auto date = headers.first("date"); date && visible_ascii(*date)) {
    if (auto parsed = usage_http_date(trim(*date))) reference = *parsed;
  }
  auto retry = headers.first("retry-after");
  if (!retry || !visible_ascii(*retry)) return std::nullopt;
  std::string_view value = trim(*retry);
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
    return seconds;
  }
  auto at = usage_http_date(value);
  if (!at) return std::nullopt;
  int64_t wait = 0;
  if (__builtin_sub_overflow(*at, reference, &wait)) wait = *at > reference ? std::numeric_limits<int64_t>::max() : 0;
  return std::max<int64_t>(wait, 0);
}

std::string usage_error_word(std::string_view message, const std::optional<std::string>& code) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"Account not found.", "account_gone"},
      {"Account is disabled", "disabled"},
      {"Usage unavailable for this credential type.", "not_oauth"},
      {"Provider rejected the credential. Sign in again.", "rejected"},
      {"Usage check unavailable.", "unavailable"},
      {"Usage check could not reach provider.", "unreachable"},
      {"Usage checks are rate limited by the provider. Lanternwick waits before the next one.", "rate_limited"},
      {"Usage unavailable. Check the account and retry later.", "http_error"},
      {"Usage response too large.", "too_large"},
      {"Usage response interrupted.", "interrupted"},
      {"Usage response unsupported.", "unsupported"},
      {"Usage reset unsupported.", "unsupported"},
  };
  for (const auto& [text, word] : kWords) {
    if (message == text) return std::string(word);
  }
  return code ? *code : "other";
}

}  // namespace lanternwick
