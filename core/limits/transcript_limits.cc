#include "core/limits/transcript_limits.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "core/limits/rate_limit_evidence.h"
#include "core/sessions/line_journal.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

bool is_safe_name(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value at "/a/b/..." or null when a step is missing or not an object.
const json::Value* at_pointer(const json::Value& object, std::initializer_list<std::string_view> steps) {
  const json::Value* value = &object;
  for (std::string_view step : steps) {
    if (!value->is_object()) return nullptr;
    value = value->find(step);
    if (value == nullptr) return nullptr;
  }
  return value;
}

bool text_is(const json::Value& object, std::string_view key, std::string_view wanted) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() && value->as_string() == wanted;
}

bool integer_is(const json::Value& object, std::string_view key, int64_t wanted) {
  const json::Value* value = object.find(key);
  int64_t n = 0;
  return value != nullptr && value->is_integer() && value->get_i64(n) && n == wanted;
}

bool is_error_turn(const json::Value& line) {
  const json::Value* error = line.find("isApiErrorMessage");
  return error != nullptr && error->is_bool() && error->as_bool();
}

// The first path that exists decides; the second is read only when the first is missing.
const json::Value* first_present(const json::Value& line, std::string_view key) {
  if (const json::Value* v = at_pointer(line, {"quotaLimits", key})) return v;
  return at_pointer(line, {"apiErrorParams", "rate_limit_info", key});
}

// `count` digits at `p` as a number, moving past them.
bool digits(std::string_view t, size_t& p, size_t count, int& out) {
  if (t.size() - p < count) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i, ++p) {
    if (t[p] < '0' || t[p] > '9') return false;
    out = out * 10 + (t[p] - '0');
  }
  return true;
}

// One `c` at `p` when `wanted`, moving past it.
bool separator(std::string_view t, size_t& p, bool wanted, char c) {
  if (!wanted) return true;
  if (p >= t.size() || t[p] != c) return false;
  ++p;
  return true;
}

// A date and time of ISO 8601 with a UTC offset, in Unix seconds: "YYYY-MM-DDThh:mm:ss" or
// "YYYYMMDDThhmmss", a fraction of a second after "." or "," allowed, then "Z", "+hh:mm", "+hhmm"
// or "+hh" (or "-").
std::optional<int64_t> iso8601_unix_seconds(std::string_view t) {
  size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(t, p, 4, y)) return std::nullopt;
  const bool extended = p < t.size() && t[p] == '-';
  if (!separator(t, p, extended, '-') || !digits(t, p, 2, mo) || !separator(t, p, extended, '-') ||
      !digits(t, p, 2, d) || !separator(t, p, true, 'T') || !digits(t, p, 2, h) ||
      !separator(t, p, extended, ':') || !digits(t, p, 2, mi) || !separator(t, p, extended, ':') ||
      !digits(t, p, 2, s)) {
    return std::nullopt;
  }
  if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
    const size_t start = ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    if (p == start) return std::nullopt;
  }
  if (p >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[p] == 'Z') {
    ++p;
  } else if (t[p] == '+' || t[p] == '-') {
    const int sign = t[p++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(t, p, 2, oh)) return std::nullopt;
    if (p < t.size()) {
      if (t[p] == ':') ++p;
      if (!digits(t, p, 2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  const std::optional<int64_t> local = civil_unix_seconds(y, mo, d, h, mi, s);
  if (!local) return std::nullopt;
  return *local - offset;
}

}  // namespace

std::optional<std::string> read_transcript_tail(const std::filesystem::path& path) {
  platform::OpenOptions options;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> fd = platform::open_file(path.string(), options);
  if (!fd.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  if (status->size > kTranscriptTailBytes && !platform::seek_to(fd->get(), status->size - kTranscriptTailBytes).ok()) {
    return std::nullopt;
  }
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), kTranscriptTailBytes);
  if (!bytes.ok()) return std::nullopt;
  return utf8_lossy(*bytes);
}

std::optional<LimitHit> scan_transcript_limits(std::string_view tail) {
  std::optional<json::Value> newest;
  std::optional<std::string> model;
  const std::vector<std::string> lines = split_journal_lines(tail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    auto parsed = json::read_strict(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (!text_is(*parsed, "type", "user") && !text_is(*parsed, "type", "assistant")) continue;
    if (!newest) {
      newest = std::move(*parsed);
      continue;
    }
    if (!text_is(*parsed, "type", "assistant") || is_error_turn(*parsed)) continue;
    const json::Value* name = at_pointer(*parsed, {"message", "model"});
    if (name != nullptr && name->is_string()) {
      const std::string& text = name->as_string();
      if (text.size() >= 7 && text.size() <= 64 && text.starts_with("claude-") && is_safe_name(text)) {
        model = text;
        break;
      }
    }
  }
  if (!newest || !text_is(*newest, "type", "assistant") || !is_error_turn(*newest)) return std::nullopt;
  const bool rate_limit = text_is(*newest, "error", "rate_limit") || integer_is(*newest, "apiErrorStatus", 429);
  const bool no_account = integer_is(*newest, "apiErrorStatus", 409) && text_is(*newest, "apiErrorType", "lanternwick_error");
  if (!rate_limit && !no_account) return std::nullopt;
  const json::Value* stamp = newest->find("timestamp");
  if (stamp == nullptr || !stamp->is_string()) return std::nullopt;
  const std::optional<int64_t> at = iso8601_unix_seconds(stamp->as_string());
  if (!at) return std::nullopt;

  LimitHit hit;
  hit.at = *at;
  hit.model = std::move(model);
  if (no_account && !rate_limit) {
    hit.limit_type = "no_account";
  } else if (const json::Value* type = first_present(*newest, "rateLimitType")) {
    if (type->is_string() && !type->as_string().empty() && type->as_string().size() <= 64 &&
        is_safe_name(type->as_string())) {
      hit.limit_type = type->as_string();
    }
  }
  if (const json::Value* resets = first_present(*newest, "resetsAt")) {
    int64_t n = 0;
    if (resets->is_integer() && resets->get_i64(n)) hit.resets_at = n;
  }
  hit.model_limit = hit.limit_type && hit.limit_type->size() >= 10 && hit.limit_type->starts_with("seven_day_");
  return hit;
}

}  // namespace lanternwick
