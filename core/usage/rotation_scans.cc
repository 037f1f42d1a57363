#include "core/usage/rotation_scans.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>

#include "core/accounts/account_credentials.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/usage/rotation.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

int total_compare(double a, double b) {
  auto order = std::strong_order(a, b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The reading's percent for the warm-up: the highest non-feature window, or the reading's own
// percent without windows; nothing when every window is a feature window.
std::optional<double> hot_percent(const Usage& usage) {
  if (usage.windows.empty()) return usage.used_percent;
  std::optional<double> highest;
  for (const auto& w : usage.windows) {
    if (is_feature_window(w)) continue;
    highest = highest ? std::max(*highest, w.used_percent) : w.used_percent;
  }
  return highest;
}

}  // namespace

Result<std::optional<std::string>> no_eligible_check_target(AccountStore& store, const RotationPolicy& policy,
                                                            const std::optional<std::string>& current, int64_t now,
                                                            const std::set<std::string>& limited) {
  using Answer = std::optional<std::string>;
  if (!current || limited.count(*current) || !policy.enabled) return Answer();
  const auto m = std::max<int64_t>(300, policy.max_age_seconds);
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Account* a = find_account(guard.committed(), *current);
    if (!a) return Answer();
    UsageReading fresh = rotation_window_state(*a, m, now);
    UsageReading reading = fresh.present ? fresh : renewed_usage(store, *a, m, now);
    if (!reading.present || reading.percent < policy.threshold_percent) return Answer();
  }
  LW_ASSIGN_OR_RETURN(RotationDecision decision, rotation_decision(store, policy, current, now, limited));
  if (decision.reason != "no_eligible_account" || decision.target) return Answer();
  AccountKind kind;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Account* a = find_account(guard.committed(), *current);
    if (!a) return Answer();
    kind = a->kind;
  }
  const std::set<std::string> recent = store.side().recent_hour.copy();

  struct Entry {
    double rate, percent;
    int64_t created_at;
    bool outside, unconfirmed;
    std::string id;
  };
  std::vector<Entry> entries;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Snapshot& s = guard.committed();
    for (const auto& a : s.accounts) {
      if (a.id == *current || a.provider != policy.provider || a.kind != kind) continue;
      if (!account_serves_group_checked(s, a, policy.pool) || limited.count(a.id) || s.assigned_to.count(a.id)) continue;
      if (rotation_window_state(a, policy.max_age_seconds, now).present) continue;
      const double percent = effective_used_percent(a, now);
      if (!(percent < 100)) continue;
      bool may_have_room = !a.usage || percent < policy.threshold_percent - policy.hysteresis_percent;
      if (!may_have_room) {
        const Usage& u = *a.usage;
        bool any = false;
        for (const auto& w : u.windows) {
          if (is_feature_window(w)) continue;
          any = true;
          if (!w.resets_at || *w.resets_at <= now) may_have_room = true;
        }
        if (!any && (!u.resets_at || *u.resets_at <= now)) may_have_room = true;
      }
      if (!may_have_room) continue;
      bool unconfirmed = !(a.usage_health && a.usage_health->status == "ok" && !recent.count(a.id));
      entries.push_back({weekly_headroom_rate(a, now), percent, a.created_at,
                         !account_organization_allows_group(s, policy.pool, a), unconfirmed, a.id});
    }
  }
  const bool cli = policy.target == "claude_cli";
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.outside != b.outside) return !a.outside;
    if (a.unconfirmed != b.unconfirmed) return !a.unconfirmed;
    if (cli && total_compare(a.percent, b.percent) != 0) return total_compare(a.percent, b.percent) > 0;
    if (total_compare(a.rate, b.rate) != 0) return total_compare(a.rate, b.rate) > 0;
    if (total_compare(a.percent, b.percent) != 0) return total_compare(a.percent, b.percent) < 0;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  LW_ASSIGN_OR_RETURN(Snapshot copy, snapshot_copy(store));
  for (const auto& entry : entries) {
    const Account* a = find_account(copy, entry.id);
    if (a && account_credential_usable(store, *a, policy, now)) return Answer(entry.id);
  }
  return Answer();
}

Result<int> warm_rotation_candidates(AccountStore& store, int64_t now) {
  const std::vector<std::string> cli = accounts_in_cli(store);
  const std::set<std::string> in_cli(cli.begin(), cli.end());
  const auto recent = store.side().recent_hour.copy();
  const auto limited = store.side().limited_accounts.copy();

  struct Watch {
    std::string pool;
    Provider provider;
    std::set<std::string> seen;
    bool attention = false;
  };
  std::map<std::string, Watch> watches;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Snapshot& s = guard.committed();
    for (const auto& a : s.accounts) {
      const std::string key = route_key(a.provider, a.pool);
      auto route = s.routes.find(key);
      bool serving = route != s.routes.end() && route->second == a.id;
      bool cli_watched = in_cli.count(a.id) && std::any_of(s.policies.begin(), s.policies.end(), [&](const RotationPolicy& p) {
                           return p.enabled && p.provider == a.provider && p.pool == a.pool;
                         });
      if (!serving && !cli_watched) continue;
      bool hot = false;
      if (a.usage_health && a.usage_health->status == "ok" && now - a.usage_health->checked_at <= 600 && a.usage) {
        auto percent = hot_percent(*a.usage);
        hot = percent && *percent >= 95;
      }
      auto [it, fresh] = watches.try_emplace(key, Watch{a.pool, a.provider, {}, false});
      it->second.seen.insert(a.id);
      if (hot || limited.count(a.id)) it->second.attention = true;
    }
  }

  std::vector<std::string> warm;
  for (const auto& [key, watch] : watches) {
    if (!watch.attention) continue;
    LW_ASSIGN_OR_RETURN(RotationPolicy policy, find_group_rotation_policy(store, watch.provider, watch.pool));
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Snapshot& s = guard.committed();
    const Account* best = nullptr;
    bool best_fresh = false;
    double best_percent = 0;
    for (const auto& a : s.accounts) {
      if (a.provider != policy.provider || !a.enabled || !account_serves_group(s, a, policy.pool)) continue;
      if (s.assigned_to.count(a.id) || a.kind != AccountKind::oauth || limited.count(a.id) || watch.seen.count(a.id)) {
        continue;
      }
      if (!a.usage_health || a.usage_health->status != "ok") continue;
      UsageReading state = rotation_window_state(a, policy.max_age_seconds, now);
      const double percent = state.present ? state.percent : effective_used_percent(a, now);
      if (percent >= 100) continue;
      if (best) {
        bool a_allowed = account_organization_allows_group(s, policy.pool, a);
        bool b_allowed = account_organization_allows_group(s, policy.pool, *best);
        int order = a_allowed != b_allowed ? (a_allowed ? -1 : 1)
                    : state.present != best_fresh ? (state.present ? -1 : 1)
                    : state.present ? compare_by_headroom(a, *best, now, percent, best_percent)
                                    : total_compare(percent, best_percent);
        if (order == 0) order = a.created_at < best->created_at ? -1 : a.created_at > best->created_at ? 1 : 0;
        if (order == 0) order = a.id < best->id ? -1 : 1;
        if (order >= 0) continue;
      }
      best = &a;
      best_fresh = state.present;
      best_percent = percent;
    }
    if (best && !recent.count(best->id)) warm.push_back(best->id);
  }

  if (store.usage_mode() != UsageMode::timer) {
    auto moments = store.side().observation_moments.copy();
    std::erase_if(warm, [&](const std::string& id) {
      auto it = moments.find(id);
      return it != moments.end() && (it->second > now || now - it->second < 60);
    });
  }
  if (warm.empty()) return 0;

  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  int count = 0;
  for (auto& a : copy.accounts) {
    if (std::find(warm.begin(), warm.end(), a.id) == warm.end()) continue;
    if (!a.usage_health || a.usage_health->status != "ok") continue;
    const int64_t checked = a.usage_health->checked_at;
    const int64_t soon = checked > std::numeric_limits<int64_t>::max() - 50 ? std::numeric_limits<int64_t>::max()
                                                                             : checked + 50;
    if (soon < a.usage_health->next_check_at) {
      a.usage_health->next_check_at = soon;
      ++count;
    }
  }
  if (count == 0) return 0;
  LW_RETURN_IF_ERROR(validate_snapshot(guard, std::move(copy)));
  return count;
}

}  // namespace lanternwick
