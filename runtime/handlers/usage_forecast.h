// The usage forecast: for every subscription account and every group, how much usage room is
// left, how fast it goes, when it runs out and when spent accounts come back; the groups short of
// ready accounts or of runway, the idle accounts that may be moved and the moves it suggests.
// Built afresh from copies on every call; nothing is kept or written.
//
//   json::Value report = run_forecast(snapshot, settings, &remote, now);
//
// Thread-safety: pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"

namespace lanternwick {

inline constexpr int64_t kFiveHourWindowSecs = 18'000;
inline constexpr int64_t kSevenDayWindowSecs = 604'800;

// One window of a reading projected to `now`: "name", "open", "pace_per_hour",
// "remaining_percent", "reset_since_observed", "resets_at", "runs_out_at",
// "runs_out_before_reset" and "used_percent".
json::Value project_usage_window(const UsageWindow& window, int64_t length, int64_t observed_at, int64_t now);

struct AccountWindows {
  std::optional<json::Value> five_hour, seven_day;
};

// The five-hour and seven-day projections of a reading. A reading without windows gives its
// overall figures as the seven-day window.
AccountWindows account_windows(const std::optional<Usage>& usage, int64_t now);

// "spent", "unknown", "waiting", "idle" or "ready", from projections (or any objects with their
// "remaining_percent", "open" and "used_percent").
std::string classify_account_state(const json::Value* five_hour, const json::Value* seven_day);

// The account's limit state now: the state of its five-hour and seven-day projections.
std::string account_limit_state(const Account& account, int64_t now);

// Sorts group ids by layer (1 critical, 2 tracked, 3 other), then by id; stable.
void sort_groups_by_layer(std::vector<std::string>& groups, const BalancingSettings& settings);

// The forecast report ("accounts", "at_risk", "estate", "groups", "idle", "now", "rules",
// "short", "suggestions"). Without `remote` every account of another machine is "off".
json::Value run_forecast(const Snapshot& snapshot, const BalancingSettings& settings, const RemoteUsage* remote,
                         int64_t now);

// The attention items of the forecast's groups short of runway: a group at risk with ready
// accounts, other than "default", that is critical or tracked or burns its room.
std::vector<json::Value> group_runway_items(const json::Value& forecast, const BalancingSettings& settings);

// The item that names the forecast's suggested moves, or none without suggestions.
std::optional<json::Value> subscription_skew_item(const json::Value& forecast);

}  // namespace lanternwick
