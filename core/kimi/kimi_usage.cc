#include "core/kimi/kimi_usage.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/limits/rate_limit_evidence.h"

namespace lanternwick {
namespace {

constexpr std::string_view kLoopbackBase = "http://127.0.0.1:";

struct Limit {
  const char* member;
  const char* window;
};
constexpr Limit kLimits[] = {
    {"limit_5h", "5h"}, {"limit_7d", "7d"}, {"limit_month_total", "month"}, {"limit_month_code", "month_code"}};

int64_t clamped_seconds(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);  // toward zero
}

std::optional<double> ratio_of(const json::Value& value) {
  double number = 0;
  if (value.get_double(number)) return number;
  if (!value.is_string()) return std::nullopt;
  // A decimal number, the same under every locale; one leading plus sign is taken as written.
  std::string_view text = trim_unicode_white_space(value.as_string());
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as nothing used; too large has no share.
    const size_t exponent = text.find_first_of("eE");
    if (exponent == std::string_view::npos || text.substr(exponent + 1).find('-') != 0) return std::nullopt;
    return 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return number;
}

}  // namespace

Result<std::string> read_kimi_access_token(const std::filesystem::path& home, std::string_view region, int64_t now,
                                           const KimiSettings& settings) {
  const Error signed_out{kimi_message::kSignedOut, kKimiSignedOutWord};
  const auto file = kimi_credentials_file(home, region, settings);
  if (!file) return signed_out;
  const auto bytes = read_small_file(*file);
  if (!bytes) return signed_out;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return signed_out;
  const json::Value* token = value->find("access_token");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) return signed_out;
  int64_t expiry = 0;
  double number = 0;
  if (const json::Value* expires = value->find("expires_at"); expires != nullptr && expires->get_double(number)) {
    int64_t exact = 0;
    expiry = expires->get_i64(exact) ? exact : clamped_seconds(number);
  }
  if (expiry > now && expiry - now > 60) return token->as_string();
  return Error{kimi_message::kRenews, kKimiRenewsWord};
}

std::string kimi_api_base(std::string_view region, const KimiSettings& settings, const platform::EnvLookup& env) {
  if (const auto set = env("LANTERNWICK_KIMI_BASE")) {
    if (is_valid_utf8(*set) && set->size() >= kLoopbackBase.size() && set->starts_with(kLoopbackBase) &&
        set->find('@') == std::string::npos) {
      return *set;
    }
  }
  return region == "global" ? settings.global_api_base : settings.mainland_api_base;
}

Result<json::Value> kimi_answer(int status, std::string_view body) {
  switch (status) {
    case 200: {
      auto value = json::read_strict(body);
      if (!value.ok()) return Error{kimi_message::kUnreadable, "unreadable"};
      return std::move(*value);
    }
    case 401:
    case 403:
      return Error{kimi_message::kRefused, kKimiRefusedWord};
    case 404:
      return Error{kimi_message::kNoFigures, "no_figures"};
    case 429:
      return Error{kimi_message::kLimited, "limited"};
    default:
      return Error{kimi_message::kNoAnswer, "no_answer"};
  }
}

json::Value kimi_usage_windows(const json::Value& answer) {
  json::Value windows = json::Value::array();
  const json::Value* usages = answer.is_object() ? answer.find("usages") : nullptr;
  if (usages == nullptr || !usages->is_object()) return windows;
  for (const Limit& limit : kLimits) {
    const json::Value* entry = usages->find(limit.member);
    if (entry == nullptr || !entry->is_object()) continue;
    const json::Value* used = entry->find("used_ratio");
    if (used == nullptr) continue;
    const auto ratio = ratio_of(*used);
    if (!ratio || !std::isfinite(*ratio)) continue;
    const double percent = std::round(std::min(std::max(*ratio, 0.0), 1.0) * 1000.0) / 10.0;
    json::Value resets;
    if (const json::Value* reset = entry->find("reset_time"); reset != nullptr && reset->is_string()) {
      if (const auto secs = rfc3339_unix_seconds(reset->as_string())) resets = json::Value::signed_integer(*secs);
    }
    windows.items().push_back(json::Value::object({{"name", json::Value::string(limit.window)},
                                                   {"resets_at", std::move(resets)},
                                                   {"used_percent", json::Value::floating(percent)}}));
  }
  return windows;
}

KimiIdentity kimi_identity_fields(const json::Value& answer) {
  KimiIdentity identity;
  if (!answer.is_object()) return identity;
  if (const json::Value* nickname = answer.find("nickname"); nickname != nullptr && nickname->is_string()) {
    identity.nickname = nickname->as_string();
  }
  if (const json::Value* tier = answer.find("user_level_name"); tier != nullptr && tier->is_string()) {
    identity.tier = tier->as_string();
  }
  return identity;
}

}  // namespace lanternwick
