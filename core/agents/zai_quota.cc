#include "core/agents/zai_quota.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

std::optional<double> number_of(const json::Value* value) {
  double out = 0;
  if (value == nullptr || !value->get_double(out)) return std::nullopt;
  return out;
}

std::optional<int64_t> integer_of(const json::Value* value) {
  int64_t out = 0;
  if (value == nullptr || !value->get_i64(out)) return std::nullopt;
  return out;
}

json::Value finite_or_null(std::optional<double> n) {
  if (!n || !std::isfinite(*n)) return json::Value();
  return json::Value::floating(*n);
}

std::string window_name(int64_t unit, int64_t number) {
  if (unit == 3) return std::to_string(number) + "h";
  if (unit == 6) return number == 1 ? "weekly" : std::to_string(number) + "w";
  return "unit" + std::to_string(unit) + "x" + std::to_string(number);
}

// "TIME_LIMIT" becomes "time_limit"; any other text (or none) gives null.
json::Value window_kind(const json::Value* type) {
  if (type == nullptr || !type->is_string()) return json::Value();
  const std::string& text = type->as_string();
  if (text.size() > 40) return json::Value();
  std::string lowered;
  for (char c : text) {
    if (c == '_') {
      lowered += c;
    } else if (c >= 'A' && c <= 'Z') {
      lowered += static_cast<char>(c - 'A' + 'a');
    } else {
      return json::Value();
    }
  }
  return json::Value::string(std::move(lowered));
}

json::Value plan_level(const json::Value* level) {
  if (level == nullptr || !level->is_string()) return json::Value();
  const std::string& text = level->as_string();
  if (text.size() > 20) return json::Value();
  std::string lowered;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (!digit && !lower && !upper) return json::Value();
    lowered += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return json::Value::string(std::move(lowered));
}

// "percentage" when given, else the share of "currentValue" in a positive "usage"; kept within
// 0 to 100 (a share that overflows is full), and null when it is not a number.
std::optional<double> used_percent(std::optional<double> percentage, std::optional<double> used,
                                   std::optional<double> limit) {
  std::optional<double> percent = percentage;
  if (!percent && used && limit && *limit > 0) percent = *used / *limit * 100;
  if (!percent) return std::nullopt;
  const double kept = std::clamp(*percent, 0.0, 100.0);
  if (!std::isfinite(kept)) return std::nullopt;
  return kept;
}

std::optional<json::Value> window_of(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto unit = integer_of(entry.find("unit"));
  const auto number = integer_of(entry.find("number"));
  if (!unit || !number) return std::nullopt;
  const auto used = number_of(entry.find("currentValue"));
  const auto limit = number_of(entry.find("usage"));
  const auto percent = used_percent(number_of(entry.find("percentage")), used, limit);
  json::Value resets_at;
  if (const auto reset_ms = integer_of(entry.find("nextResetTime"))) resets_at = json::Value::signed_integer(*reset_ms / 1000);
  return json::Value::object({
      {"name", json::Value::string(window_name(*unit, *number))},
      {"kind", window_kind(entry.find("type"))},
      {"used_percent", finite_or_null(percent)},
      {"used", finite_or_null(used)},
      {"limit", finite_or_null(limit)},
      {"remaining", finite_or_null(number_of(entry.find("remaining")))},
      {"resets_at", std::move(resets_at)},
  });
}

// The room left in the tightest window; time-limit windows do not count. Null as soon as a
// counted window has no percentage, since the room is then unknown.
json::Value room_percent(const json::Value::Items& windows) {
  double room = 100;
  for (const json::Value& window : windows) {
    const json::Value* kind = window.find("kind");
    if (kind->is_string() && kind->as_string() == "time_limit") continue;
    double used = 0;
    if (!window.find("used_percent")->get_double(used)) return json::Value();
    const double left = 100 - used;
    if (!std::isnan(left)) room = std::min(room, left);
  }
  return json::Value::floating(room);
}

}  // namespace

bool zai_answer_lacks_coding_plan(std::string_view body) {
  auto parsed = json::read_strict(body);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const json::Value* error = parsed->find("error");
  const json::Value* code = error && error->is_object() ? error->find("code") : nullptr;
  if (code == nullptr) return false;
  int64_t number = 0;
  return (code->is_string() && code->as_string() == "1113") || (code->get_i64(number) && number == 1113);
}

Result<json::Value> parse_zai_quota(const json::Value& answer) {
  if (!answer.is_object()) return Error{std::string(zai_message::kNoQuota)};
  const json::Value* success = answer.find("success");
  if (success && success->is_bool() && !success->as_bool()) return Error{std::string(zai_message::kRefused)};
  const json::Value* data = answer.find("data");
  const json::Value* limits = data && data->is_object() ? data->find("limits") : nullptr;
  if (limits == nullptr || !limits->is_array()) return Error{std::string(zai_message::kNoQuota)};
  json::Value::Items windows;
  for (const json::Value& entry : limits->items()) {
    if (auto window = window_of(entry)) windows.push_back(std::move(*window));
  }
  if (windows.empty()) return Error{std::string(zai_message::kNoQuota)};
  json::Value room = room_percent(windows);
  return json::Value::object({
      {"plan", plan_level(data->find("level"))},
      {"windows", json::Value::array(std::move(windows))},
      {"room_percent", std::move(room)},
  });
}

}  // namespace lanternwick
