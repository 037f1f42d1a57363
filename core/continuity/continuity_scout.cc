#include "core/continuity/continuity_scout.h"

#include <cmath>
#include <algorithm>
#include <limits>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"

namespace lanternwick::continuity {
namespace {

constexpr size_t kPlanLimit = 65'536;

// A `Need`: an object with one "percent_per_hour", or the one-element array holding it.
std::optional<double> read_need(const json::Value& v) {
  const json::Value* number = nullptr;
  if (v.is_object()) {
    if (v.count("percent_per_hour") != 1) return std::nullopt;
    number = v.find("percent_per_hour");
  } else if (v.is_array() && v.items().size() == 1) {
    number = &v.items()[0];
  }
  double out = 0;
  if (!number || !number->get_double(out)) return std::nullopt;
  return out;
}

bool window_text_has(const json::Value& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const json::Value& v : list.items()) {
    if (v.is_string() && v.as_string() == name) return true;
  }
  return false;
}

}  // namespace

std::map<std::string, double> parse_continuity_plan(std::string_view text) {
  Result<json::Value> doc = json::read_strict(text);
  if (!doc.ok()) return {};
  const json::Value* pools = nullptr;
  if (doc->is_object()) {
    if (doc->count("pools") > 1) return {};
    pools = doc->find("pools");
    if (!pools) return {};
  } else if (doc->is_array()) {
    if (doc->items().empty()) return {};
    if (doc->items().size() > 1) return {};
    pools = &doc->items()[0];
  } else {
    return {};
  }
  if (!pools->is_object()) return {};
  std::map<std::string, double> plan;
  for (const auto& [pool, need] : pools->members()) {
    const std::optional<double> pace = read_need(need);
    if (!pace) return {};
    plan[pool] = *pace;
  }
  return plan;
}

std::map<std::string, double> read_continuity_plan(const std::filesystem::path& data_dir) {
  auto text = read_private_file((data_dir / kContinuityPlanFile).string(), kPlanLimit);
  if (!text.ok()) return {};
  return parse_continuity_plan(*text);
}

double remaining_percent_of(const json::Value& account) {
  auto remaining = [&](const char* window) {
    const json::Value* w = account.is_object() ? account.find(window) : nullptr;
    const json::Value* r = w && w->is_object() ? w->find("remaining_percent") : nullptr;
    double out = 100;
    if (!r || !r->get_double(out)) return 100.0;
    return out;
  };
  return std::min(remaining("five_hour"), remaining("seven_day"));
}

int64_t dry_time(int64_t now, double remaining, double pace) {
  const double seconds = remaining / pace * 3600;
  int64_t whole = 0;
  if (std::isnan(seconds)) {
    whole = 0;
  } else if (seconds > 9.223372036854775e18) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (seconds < -9.223372036854775e18) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(seconds);
  }
  int64_t sum = 0;
  if (__builtin_add_overflow(now, whole, &sum)) {
    return whole > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

std::vector<DryGroup> dry_groups(const json::Value& forecast, const std::map<std::string, double>& burn_rates,
                                 const std::set<std::string>& requests, int64_t now) {
  std::vector<DryGroup> out;
  if (!forecast.is_object()) return out;
  const json::Value* groups = forecast.find("groups");
  const json::Value* accounts = forecast.find("accounts");
  if (!groups || !groups->is_array()) return out;
  const int64_t horizon = now + kHorizonSeconds;
  for (const json::Value& g : groups->items()) {
    if (!g.is_object()) continue;
    const json::Value* pool = g.find("pool");
    if (!pool || !pool->is_string()) continue;
    if (const json::Value* machine = g.find("machine"); machine && !machine->is_null()) continue;
    DryGroup dry;
    dry.pool = pool->as_string();
    int64_t t = 0;
    if (const json::Value* back = g.find("next_back_at"); back && back->get_i64(t)) dry.next_back_at = t;
    int64_t ready = 0;
    const json::Value* ready_value = g.find("ready");
    const bool ready_now = (ready_value && ready_value->get_i64(ready) && ready > 0) || requests.empty();
    if (accounts && accounts->is_array()) {
      for (const json::Value& a : accounts->items()) {
        if (!a.is_object()) continue;
        const json::Value* state = a.find("state");
        const json::Value* serves = a.find("serves");
        if (!state || !state->is_string() || (state->as_string() != "ready" && state->as_string() != "idle")) continue;
        if (!serves || !window_text_has(*serves, dry.pool)) continue;
        dry.remaining += remaining_percent_of(a);
      }
    }
    if (const auto rate = burn_rates.find(dry.pool); rate != burn_rates.end() && rate->second > 0) {
      dry.pace = rate->second;
      dry.dry_at = dry_time(now, dry.remaining, dry.pace);
      if (dry.dry_at > horizon) continue;
      dry.running = true;
    } else {
      if (!ready_now && requests.contains(dry.pool)) {
        dry.dry_at = now;
      } else {
        const json::Value* lasts = g.find("ready_lasts_until");
        if (!lasts || !lasts->get_i64(dry.dry_at)) continue;
      }
      if (dry.dry_at > horizon) continue;
      dry.pace = dry.remaining / (static_cast<double>(dry.dry_at - now) / 3600);
      dry.running = dry.dry_at > now;
    }
    out.push_back(std::move(dry));
  }
  return out;
}

}  // namespace lanternwick::continuity
