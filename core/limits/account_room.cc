#include "core/limits/account_room.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/saturating.h"
#include "core/accounts/account_selection.h"

namespace lanternwick {
namespace {

constexpr int64_t kLongAgeSeconds = 3'600;

bool has_window(const Usage& usage, std::string_view name) {
  return std::any_of(usage.windows.begin(), usage.windows.end(),
                     [&](const UsageWindow& w) { return w.name == name; });
}

}  // namespace

std::optional<double> highest_used_percent(const Usage& usage) {
  if (usage.windows.empty()) return usage.used_percent;
  std::optional<double> highest;
  for (const UsageWindow& w : usage.windows) {
    if (is_feature_window(w)) continue;
    // A percentage that is not a number is kept only until one with a number comes.
    if (!highest || std::isnan(*highest) || w.used_percent > *highest) highest = w.used_percent;
  }
  return highest;
}

bool is_own_usable_seat(const Snapshot& snapshot, const Account& account) {
  return account.enabled && account.kind == AccountKind::oauth && !snapshot.elsewhere.contains(account.id) &&
         !snapshot.assigned_to.contains(account.id) && !snapshot.delegated.contains(account.id);
}

RoomPolicy group_room_policy(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool) {
  return RoomPolicy{managed_rotation_policy(policies, provider, pool).max_age_seconds,
                    managed_release_percent(policies, provider, pool)};
}

bool window_reset_since(const std::vector<UsageWindow>& windows, int64_t at) {
  return std::any_of(windows.begin(), windows.end(), [&](const UsageWindow& w) {
    return !is_feature_window(w) && w.resets_at && *w.resets_at <= at;
  });
}

RoomNow account_has_room_now(const std::vector<RotationPolicy>& policies, std::string_view pool,
                             const Account& account, const std::set<std::string>& excluded,
                             const std::set<std::string>& also_excluded, int64_t now, bool long_age) {
  if (excluded.contains(account.id) || also_excluded.contains(account.id)) return {};
  const RoomPolicy policy = group_room_policy(policies, account.provider, pool);
  const int64_t age_limit = long_age ? std::max(policy.max_age_seconds, kLongAgeSeconds) : policy.max_age_seconds;
  if (!account.usage || !account.usage_health) return {};
  const Usage& usage = *account.usage;
  const UsageHealth& health = *account.usage_health;
  if (usage.source == "response_headers" && !(has_window(usage, "five_hour") && has_window(usage, "seven_day"))) {
    return {};
  }
  if (health.status != "ok") return {};
  if (saturating_sub(now, usage.observed_at) > age_limit || saturating_sub(now, health.checked_at) > age_limit) return {};
  if (health.checked_at > now || usage.observed_at > health.checked_at) return {};
  if (usage.windows.empty() ? (usage.resets_at && *usage.resets_at <= now) : window_reset_since(usage.windows, now)) {
    return {};
  }
  const std::optional<double> used = highest_used_percent(usage);
  if (!used || !std::isfinite(*used) || !(*used < policy.threshold_percent)) return {};
  return RoomNow{true, *used};
}

}  // namespace lanternwick
