#include "core/limits/rate_limit_evidence.h"

#include "base/unix_time.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/saturating.h"
#include "base/text.h"

namespace lanternwick {
namespace {

struct WindowRow {
  std::string_view name;
  std::string_view pointer;
  std::string_view percent_member;
};

constexpr std::array kClaudeWindows = {
    WindowRow{"five_hour", "/five_hour", "utilization"},
    WindowRow{"seven_day", "/seven_day", "utilization"},
    WindowRow{"seven_day_sonnet", "/seven_day_sonnet", "utilization"},
    WindowRow{"seven_day_opus", "/seven_day_opus", "utilization"},
    WindowRow{"seven_day_oauth_apps", "/seven_day_oauth_apps", "utilization"},
};
constexpr std::array kCodexWindows = {
    WindowRow{"primary", "/rate_limit/primary_window", "used_percent"},
    WindowRow{"secondary", "/rate_limit/secondary_window", "used_percent"},
};

// Reached-type texts and the window each one gives.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kReachedTypes = {{
    {"workspace_owner_credits_depleted", "workspace_credits"},
    {"workspace_member_credits_depleted", "workspace_credits"},
    {"workspace_owner_usage_limit_reached", "workspace_usage_limit"},
    {"workspace_member_usage_limit_reached", "workspace_usage_limit"},
}};

constexpr size_t kMostWindows = 16;
constexpr size_t kMostFeatureWindows = 12;
constexpr size_t kFeatureNameChars = 40;

Error unsupported() { return Error{usage_message::kUnsupported, "unsupported"}; }
Error reset_unsupported() { return Error{usage_message::kResetUnsupported, "unsupported"}; }

// The value a JSON pointer of plain member names leads to, or null when any step is missing.
const json::Value* at_pointer(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    size_t end = pointer.find('/');
    std::string_view key = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

bool has_window(const std::vector<UsageWindow>& windows, std::string_view name) {
  return std::any_of(windows.begin(), windows.end(), [&](const UsageWindow& w) { return w.name == name; });
}


// An optional '+' or '-' and digits; one sign at most.
std::optional<int64_t> parse_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  if (t.empty() || t.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return value;
}

Result<int64_t> reset_within_range(int64_t at, int64_t now) {
  if (at > kLatestResetAt || at < now) return reset_unsupported();
  return at;
}

// A Codex window's reset: "reset_at", else "reset_after_seconds" counted from now.
Result<std::optional<int64_t>> codex_reset(const json::Value& window, int64_t now) {
  if (const json::Value* at = window.find("reset_at"); at && !at->is_null()) {
    auto parsed = parse_reset_at(*at, now);
    if (!parsed.ok()) return parsed.error();
    return std::optional<int64_t>(*parsed);
  }
  const json::Value* after = window.find("reset_after_seconds");
  if (!after || after->is_null()) return std::optional<int64_t>();
  int64_t n = 0;
  if (!after->get_i64(n) || n < 0 || n > kLatestResetAt - now) return reset_unsupported();
  return std::optional<int64_t>(now + n);
}

// A Claude window's reset: "resets_at" when present and not null.
Result<std::optional<int64_t>> claude_reset(const json::Value& window, int64_t now) {
  const json::Value* at = window.find("resets_at");
  if (!at || at->is_null()) return std::optional<int64_t>();
  auto parsed = parse_reset_at(*at, now);
  if (!parsed.ok()) return parsed.error();
  return std::optional<int64_t>(*parsed);
}

// The metered feature's text made into a window name part: ASCII letters lowered, digits kept,
// every other character '_', at most 40 characters, outer underscores stripped.
std::string clean_feature_name(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size() && out.size() < kFeatureNameChars) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    pos += std::min(length, text.size() - pos);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '_');
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

void add_codex_extras(const json::Value& body, int64_t now, std::vector<UsageWindow>& windows) {
  // Spend control.
  if (const json::Value* spend = body.find("spend_control"); spend && spend->is_object()) {
    const json::Value* reached_value = spend->find("reached");
    const bool reached = reached_value && reached_value->is_bool() && reached_value->as_bool();
    const json::Value* limit = spend->find("individual_limit");
    const json::Value* used_value = limit && limit->is_object() ? limit->find("used_percent") : nullptr;
    double used = 0;
    if (used_value && used_value->get_double(used) && std::isfinite(used)) {
      auto reset = codex_reset(*limit, now);
      used = reached ? 100 : std::clamp(used, 0.0, 100.0);
      windows.push_back({"spend_limit", used, reset.ok() ? *reset : std::nullopt});
    } else if (reached && !has_window(windows, "spend_limit")) {
      windows.push_back({"spend_limit", 100, std::nullopt});
    }
  }
  // Reached type.
  std::string reached_type;
  if (const json::Value* type = at_pointer(body, "/rate_limit_reached_type/type"); type && type->is_string()) {
    reached_type = type->as_string();
    for (const auto& [text, window] : kReachedTypes) {
      if (reached_type != text) continue;
      if (!has_window(windows, window)) windows.push_back({std::string(window), 100, std::nullopt});
      reached_type.clear();
      break;
    }
  }
  // Limit reached, unless a main window already shows it.
  const bool main_full = std::any_of(windows.begin(), windows.end(), [](const UsageWindow& w) {
    return (w.name == "primary" || w.name == "secondary") && w.used_percent >= 100;
  });
  if (!main_full) {
    const json::Value* limit_reached = at_pointer(body, "/rate_limit/limit_reached");
    const json::Value* allowed = at_pointer(body, "/rate_limit/allowed");
    const bool reached = (limit_reached && limit_reached->is_bool() && limit_reached->as_bool()) ||
                         (allowed && allowed->is_bool() && !allowed->as_bool()) ||
                         reached_type == "rate_limit_reached";
    if (reached && !has_window(windows, "limit_reached")) windows.push_back({"limit_reached", 100, std::nullopt});
  }
  // Metered features.
  const json::Value* features = body.find("additional_rate_limits");
  if (!features || !features->is_array()) return;
  size_t room = windows.size() >= kMostWindows ? 0 : std::min(kMostWindows - windows.size(), kMostFeatureWindows);
  std::vector<UsageWindow> taken;
  for (const json::Value& element : features->items()) {
    if (room == 0) break;
    if (!element.is_object()) continue;
    const json::Value* feature = element.find("metered_feature");
    if (!feature || !feature->is_string()) continue;
    const std::string cleaned = clean_feature_name(feature->as_string());
    if (cleaned.empty()) continue;
    for (const WindowRow& row : kCodexWindows) {
      if (room == 0) break;
      std::string name = "feature_" + cleaned + "_" + std::string(row.name);
      const json::Value* window = at_pointer(element, row.pointer);
      if (!window || !window->is_object() || has_window(taken, name)) continue;
      auto read = read_usage_window(true, *window, "used_percent", now);
      if (!read.ok()) continue;
      taken.push_back({std::move(name), read->first, read->second});
      --room;
    }
  }
  std::sort(taken.begin(), taken.end(), [](const UsageWindow& a, const UsageWindow& b) { return a.name < b.name; });
  windows.insert(windows.end(), taken.begin(), taken.end());
}

// The names of the three HTTP date forms.
constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
bool word_of(std::string_view t, size_t& p, const std::array<std::string_view, N>& words, int& index) {
  for (size_t i = 0; i < N; ++i) {
    if (t.substr(p, words[i].size()) == words[i]) {
      p += words[i].size();
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool clock_time(std::string_view t, size_t& p, int& h, int& mi, int& s) {
  return date_digits(t, p, 2, h) && date_char(t, p, ':') && date_digits(t, p, 2, mi) && date_char(t, p, ':') && date_digits(t, p, 2, s);
}

bool literal(std::string_view t, size_t& p, std::string_view word) {
  if (t.substr(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> imf_fixdate(std::string_view t) {
  size_t p = 0;
  int wd, d, mo, y, h, mi, s;
  if (!word_of(t, p, kDayNames, wd) || !literal(t, p, ", ") || !date_digits(t, p, 2, d) || !date_char(t, p, ' ') ||
      !word_of(t, p, kMonthNames, mo) || !date_char(t, p, ' ') || !date_digits(t, p, 4, y) || !date_char(t, p, ' ') ||
      !clock_time(t, p, h, mi, s) || !literal(t, p, " GMT") || p != t.size()) {
    return std::nullopt;
  }
  return civil_unix_seconds(y, mo + 1, d, h, mi, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69 to 99 are 1969 to 1999, the rest 2000s.
std::optional<int64_t> rfc850_date(std::string_view t) {
  size_t p = 0;
  int wd, d, mo, y, h, mi, s;
  if (!word_of(t, p, kLongDayNames, wd) || !literal(t, p, ", ") || !date_digits(t, p, 2, d) || !date_char(t, p, '-') ||
      !word_of(t, p, kMonthNames, mo) || !date_char(t, p, '-') || !date_digits(t, p, 2, y) || !date_char(t, p, ' ') ||
      !clock_time(t, p, h, mi, s) || !literal(t, p, " GMT") || p != t.size()) {
    return std::nullopt;
  }
  return civil_unix_seconds(y >= 69 ? 1900 + y : 2000 + y, mo + 1, d, h, mi, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> asctime_date(std::string_view t) {
  size_t p = 0;
  int wd, d, mo, y, h, mi, s;
  if (!word_of(t, p, kDayNames, wd) || !date_char(t, p, ' ') || !word_of(t, p, kMonthNames, mo) ||
      !date_char(t, p, ' ')) {
    return std::nullopt;
  }
  if (p < t.size() && t[p] == ' ') {
    ++p;
    if (!date_digits(t, p, 1, d)) return std::nullopt;
  } else if (!date_digits(t, p, 2, d)) {
    return std::nullopt;
  }
  if (!date_char(t, p, ' ') || !clock_time(t, p, h, mi, s) || !date_char(t, p, ' ') || !date_digits(t, p, 4, y) ||
      p != t.size()) {
    return std::nullopt;
  }
  return civil_unix_seconds(y, mo + 1, d, h, mi, s);
}

}  // namespace

Result<int64_t> parse_reset_at(const json::Value& value, int64_t now) {
  if (value.is_integer()) {
    int64_t at = 0;
    if (!value.get_i64(at)) return reset_unsupported();
    return reset_within_range(at, now);
  }
  if (!value.is_string()) return reset_unsupported();
  const std::string& text = value.as_string();
  std::optional<int64_t> at = parse_decimal(text);
  if (!at) at = rfc3339_unix_seconds(text);
  if (!at) return reset_unsupported();
  return reset_within_range(*at, now);
}

Result<std::pair<double, std::optional<int64_t>>> read_usage_window(bool is_codex, const json::Value& window,
                                                                     std::string_view percent_member, int64_t now) {
  if (!window.is_object()) return unsupported();
  const json::Value* percent_value = window.find(percent_member);
  double percent = 0;
  if (!percent_value || !percent_value->get_double(percent) || !std::isfinite(percent) || percent < 0 ||
      percent > 100) {
    return unsupported();
  }
  auto reset = is_codex ? codex_reset(window, now) : claude_reset(window, now);
  if (!reset.ok()) return reset.error();
  return std::pair{percent, *reset};
}

Result<Usage> pick_most_used_window(std::vector<UsageWindow> windows, int64_t now, std::string source) {
  if (windows.empty()) return Error{usage_message::kNoWindows};
  const UsageWindow* top = &windows.front();
  for (const UsageWindow& w : windows) {
    if (w.used_percent >= top->used_percent) top = &w;
  }
  Usage usage;
  usage.used_percent = top->used_percent;
  usage.resets_at = top->resets_at;
  usage.windows = std::move(windows);
  usage.source = std::move(source);
  usage.observed_at = now;
  return usage;
}

Result<Usage> read_rate_limit_body(bool is_codex, const json::Value& body, int64_t now) {
  if (now < 1) return Error{usage_message::kTimeInvalid};
  std::vector<UsageWindow> windows;
  auto rows = is_codex ? std::vector<WindowRow>(kCodexWindows.begin(), kCodexWindows.end())
                       : std::vector<WindowRow>(kClaudeWindows.begin(), kClaudeWindows.end());
  for (const WindowRow& row : rows) {
    const json::Value* window = at_pointer(body, row.pointer);
    if (!window || window->is_null()) continue;
    auto read = read_usage_window(is_codex, *window, row.percent_member, now);
    if (!read.ok()) return read.error();
    windows.push_back({std::string(row.name), read->first, read->second});
  }
  if (is_codex && body.is_object()) add_codex_extras(body, now, windows);
  return pick_most_used_window(std::move(windows), now, is_codex ? "codex_oauth" : "claude_oauth");
}

std::optional<Usage> usage_from_rate_limit_headers(const HeaderLookup& header, int64_t now) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kCodes = {{
      {"5h", "five_hour"},
      {"7d", "seven_day"},
  }};
  std::vector<UsageWindow> windows;
  for (const auto& [code, name] : kCodes) {
    const std::string prefix = "anthropic-ratelimit-unified-" + std::string(code);
    auto utilization = header(prefix + "-utilization");
    if (!utilization) continue;
    if (!is_visible_ascii(*utilization)) return std::nullopt;
    double fraction = 0;
    auto [end, ec] = std::from_chars(utilization->data(), utilization->data() + utilization->size(), fraction);
    if (utilization->empty() || ec != std::errc{} || end != utilization->data() + utilization->size()) {
      return std::nullopt;
    }
    const double percent = fraction * 100;
    if (!std::isfinite(percent) || percent < 0 || percent > 100) return std::nullopt;
    std::optional<int64_t> reset;
    if (auto reset_text = header(prefix + "-reset")) {
      if (!is_visible_ascii(*reset_text)) return std::nullopt;
      auto parsed = parse_reset_at(json::Value::string(std::string(*reset_text)), now);
      if (!parsed.ok()) return std::nullopt;
      reset = *parsed;
    }
    windows.push_back({std::string(name), percent, reset});
  }
  auto usage = pick_most_used_window(std::move(windows), now, "response_headers");
  if (!usage.ok()) return std::nullopt;
  return *std::move(usage);
}

std::optional<int64_t> retry_after_seconds(const HeaderLookup& header, int64_t now) {
  int64_t reference = now;
  if (auto date = header("date"); date && is_visible_ascii(*date)) {
    if (auto at = parse_http_date(trim_blanks(*date))) reference = *at;
  }
  auto value = header("retry-after");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  std::string_view text = trim_blanks(*value);
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
    return seconds;
  }
  auto at = parse_http_date(text);
  if (!at) return std::nullopt;
  return std::max<int64_t>(0, saturating_sub(*at, reference));
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  if (auto at = imf_fixdate(text)) return at;
  if (auto at = rfc850_date(text)) return at;
  return asctime_date(text);
}

}  // namespace lanternwick
