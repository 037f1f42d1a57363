#include "core/usage/usage_observations.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/records/account_records.h"
#include "core/accounts/account_selection.h"
#include "core/rules/group_table.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

bool has_window(const Usage& u, std::string_view name) {
  return std::any_of(u.windows.begin(), u.windows.end(), [&](const UsageWindow& w) { return w.name == name; });
}

bool is_header_reading(const Usage& u) { return u.source == "response_headers"; }
bool is_complete_header_reading(const Usage& u) {
  return is_header_reading(u) && has_window(u, "five_hour") && has_window(u, "seven_day");
}

}  // namespace

std::optional<int64_t> near_limit_recheck(const Usage& reading, int64_t x) {
  double percent;
  if (reading.windows.empty()) {
    percent = reading.used_percent;
  } else {
    bool any = false;
    percent = 0;
    for (const auto& w : reading.windows) {
      if (is_feature_window(w) || std::isnan(w.used_percent)) continue;
      percent = any ? std::max(percent, w.used_percent) : w.used_percent;
      any = true;
    }
    if (!any) return std::nullopt;
  }
  if (percent >= 100) return std::nullopt;
  if (percent >= 98) return add(x, 20);
  if (percent >= 95) return add(x, 50);
  return std::nullopt;
}

int64_t next_usage_check_at(bool fast, const Usage& reading, int64_t x) {
  if (fast) return add(x, 180);
  std::optional<int64_t> earliest;
  auto consider = [&](const std::optional<int64_t>& reset) {
    if (reset && *reset > x && (!earliest || *reset < *earliest)) earliest = reset;
  };
  if (reading.windows.empty()) consider(reading.resets_at);
  for (const auto& w : reading.windows) consider(w.resets_at);
  if (!earliest) return add(x, 600);
  return std::clamp(add(*earliest, 30), add(x, 60), add(x, 600));
}

std::optional<Usage> merge_usage_windows(const Usage& fresh, const Usage& stored) {
  Usage merged = fresh;
  bool added = false;
  for (const auto& w : stored.windows) {
    if (has_window(fresh, w.name)) continue;
    if (w.resets_at && *w.resets_at < fresh.observed_at) continue;
    merged.windows.push_back(w);
    added = true;
  }
  if (added) merged.observed_at = std::min(fresh.observed_at, stored.observed_at);
  if (merged.windows.empty()) return std::nullopt;
  const UsageWindow* top = &merged.windows.front();
  for (const auto& w : merged.windows) {
    if (std::strong_order(w.used_percent, top->used_percent) >= 0) top = &w;
  }
  merged.used_percent = top->used_percent;
  merged.resets_at = top->resets_at;
  merged.source = fresh.source;
  if (!is_valid_usage(merged)) return std::nullopt;
  return merged;
}

bool same_usage(const Usage& a, const Usage& b) {
  if (!(a.used_percent == b.used_percent) || a.resets_at != b.resets_at || a.source != b.source ||
      a.windows.size() != b.windows.size()) {
    return false;
  }
  for (size_t i = 0; i < a.windows.size(); ++i) {
    const auto &x = a.windows[i], &y = b.windows[i];
    if (x.name != y.name || !(x.used_percent == y.used_percent) || x.resets_at != y.resets_at) return false;
  }
  return true;
}

std::optional<std::string> usage_failure_reason(std::string_view message) {
  if (message == "Account not found") return "account_gone";
  if (message == "Invalid usage observation") return "invalid_observation";
  if (message == kStoreUnavailable) return "store";
  // A storage text is one the storage errors pass on unchanged; an empty text is none of them.
  if (message == kCredentialStorageUnavailable || (!message.empty() && credential_storage_error("", message) == message))
    return "vault";
  if (message == "Credential changed during usage check") return "credential_changed";
  if (message == "Usage observation is older than the stored observation") return "superseded";
  return std::nullopt;
}

Status record_usage_observation(AccountStore& store, const std::string& account_id, const Credential& used,
                                const Usage& reading) {
  const int64_t now = store.clock().unix_now_secs();
  const int64_t x = reading.observed_at;
  if (!is_valid_usage(reading) || x > now + 60) return Error{"Invalid usage observation"};
  CheckRead read = read_credential_for_check(store, account_id);

  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  Account* a = find_account(copy, account_id);
  if (!a) return Error{"Account not found"};
  const Error older{"Usage observation is older than the stored observation"};
  if (a->usage && a->usage->observed_at > x && a->usage->observed_at <= now + 60) return older;
  if (a->usage_health && a->usage_health->checked_at > x && a->usage_health->checked_at <= now + 60) return older;
  LW_RETURN_IF_ERROR(confirm_credential_unchanged(store, account_id, used, read));

  auto& side = store.side();
  // Moments of an account without a reading or health are stale; they are dropped once the
  // change is in (a failed change leaves the side tables as they were).
  const bool forget_moments = !a->usage || !a->usage_health;
  auto moment_of = [&](const SideTable<std::map<std::string, int64_t>>& table) -> std::optional<int64_t> {
    if (forget_moments) return std::nullopt;
    return table.read([&](const auto& m) -> std::optional<int64_t> {
      auto it = m.find(account_id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  };
  auto q = moment_of(side.check_moments);
  auto t = moment_of(side.observation_moments);
  const bool recently_checked = q && x < add(*q, 1800);
  const bool in_cli = is_account_in_cli(store, account_id);
  const bool policy = std::any_of(copy.policies.begin(), copy.policies.end(), [&](const RotationPolicy& p) {
    return p.enabled && p.provider == a->provider && p.pool == a->pool;
  });
  auto route = copy.routes.find(route_key(a->provider, a->pool));
  const bool selected = route != copy.routes.end() && route->second == account_id;
  // Request-time rotation ranks accounts checked within the hour apart: no near-limit recheck for them.
  const bool recent = side.recent_hour.read([&](const auto& set) { return set.count(account_id) > 0; });
  const bool near_allowed = (in_cli ? (policy || selected) : selected) && !recent;
  const bool timer = store.usage_mode() == UsageMode::timer;

  const int64_t g = a->usage_health ? a->usage_health->next_check_at : x;
  int64_t next = std::max(g, x);
  if (is_complete_header_reading(reading) && !timer && recently_checked) {
    int64_t soon = add(x, 180);
    if (near_allowed && near_limit_recheck(reading, x)) soon = add(x, 60);
    next = std::max({g, x, std::min(add(*q, 1800), soon)});
  } else if (!is_header_reading(reading)) {
    const bool fast = in_cli || selected || (timer && policy);
    next = next_usage_check_at(fast, reading, x);
    if (auto r = near_allowed ? near_limit_recheck(reading, x) : std::nullopt) {
      int64_t moment = *r;
      if (t && !timer && x >= *t && *r < add(*t, 60)) moment = add(*t, 60);
      next = std::min(next, moment);
    }
  }

  const bool was_ok = a->usage_health && a->usage_health->status == "ok";
  a->usage_health = UsageHealth{"ok", x, next};
  Usage incoming = reading;
  if (is_header_reading(reading) && a->usage) {
    if (auto merged = merge_usage_windows(reading, *a->usage)) incoming = *merged;
  }
  const bool unchanged = was_ok && a->usage && same_usage(incoming, *a->usage);
  a->usage = incoming;

  if (unchanged || is_header_reading(reading)) {
    LW_RETURN_IF_ERROR(validate_snapshot(guard, std::move(copy)));
    if (!unchanged) store.mark_usage_unsaved();
  } else {
    push_event(copy, "usage", account_id, "observed", store.clock());
    LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  }
  if (forget_moments) {
    side.check_moments.change([&](auto& m) { m.erase(account_id); });
    side.observation_moments.change([&](auto& m) { m.erase(account_id); });
  }
  if (is_complete_header_reading(reading)) side.observation_moments.change([&](auto& m) { m[account_id] = x; });
  else if (!is_header_reading(reading)) side.check_moments.change([&](auto& m) { m[account_id] = x; });
  return {};
}

}  // namespace lanternwick
