#include "core/balancing/coverage_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/accounts/account_selection.h"
#include "core/balancing/group_lists.h"
#include "core/limits/account_room.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

constexpr int64_t kLookaheadCapMinutes = 720;
constexpr int64_t kDefaultLookaheadSeconds = 1'800;

bool listed(const std::vector<std::string>& list, const std::string& group) {
  return std::find(list.begin(), list.end(), group) != list.end();
}

struct RoomContext {
  const Snapshot& snapshot;
  const GroupFiguresMap& use;
  const RecentUse& recent;
  const RoomSets& sets;
  const BalancingSettings& settings;
  int64_t now;
  int64_t lookahead;
};

int64_t lookahead_seconds(const BalancingSettings& settings) {
  if (!settings.lookahead_minutes) return kDefaultLookaheadSeconds;
  return std::min<int64_t>(*settings.lookahead_minutes, kLookaheadCapMinutes) * 60;
}

double rotation_threshold(const std::vector<RotationPolicy>& policies, Provider provider, const std::string& group) {
  for (const RotationPolicy& p : policies) {
    if (p.provider == provider && p.pool == group && p.target == "managed") return std::clamp(p.threshold_percent, 1.0, 100.0);
  }
  return std::clamp(default_rotation_policy(provider, group).threshold_percent, 1.0, 100.0);
}

bool used_in_last_half_hour(const RoomContext& c, const std::string& account) {
  return std::any_of(c.recent.recent_accounts.begin(), c.recent.recent_accounts.end(),
                     [&](const auto& pair) { return pair.second == account; });
}

// Room now on fresh figures, on figures up to an hour old when the account served no group in
// the last half hour, or back by a reset within the lookahead: the account can be counted on.
bool can_count_on(const RoomContext& c, const Account& account, const std::string& group) {
  if (c.sets.sign_in_required.contains(account.id)) return false;
  const std::set<std::string> none;
  if (account_has_room_now(c.snapshot.policies, group, account, none, none, c.now, false).room) return true;
  if (!used_in_last_half_hour(c, account.id) &&
      account_has_room_now(c.snapshot.policies, group, account, none, none, c.now, true).room) {
    return true;
  }
  if (!account.usage) return false;
  const double threshold = rotation_threshold(c.snapshot.policies, account.provider, group);
  const int64_t until = c.now + c.lookahead;
  const Usage& usage = *account.usage;
  if (usage.windows.empty()) {
    return usage.used_percent >= threshold && usage.resets_at && *usage.resets_at <= until;
  }
  std::optional<int64_t> latest;
  for (const UsageWindow& w : usage.windows) {
    if (is_feature_window(w) || !(w.used_percent >= threshold)) continue;
    if (!w.resets_at) return false;
    latest = std::max(latest.value_or(*w.resets_at), *w.resets_at);
  }
  return latest && *latest <= until;
}

bool account_out_of_room(const RoomContext& c, const Account& account, const std::string& group) {
  if (can_count_on(c, account, group)) return false;
  if (c.sets.sign_in_required.contains(account.id)) return false;
  if (c.sets.held.contains(account.id)) return true;
  if (!account.usage) return false;
  const double threshold = rotation_threshold(c.snapshot.policies, account.provider, group);
  const Usage& usage = *account.usage;
  if (usage.windows.empty()) return threshold <= usage.used_percent;
  return std::any_of(usage.windows.begin(), usage.windows.end(),
                     [&](const UsageWindow& w) { return !is_feature_window(w) && w.used_percent >= threshold; });
}

const GroupFigures* figures_of(const GroupFiguresMap& use, const std::string& group, Provider provider) {
  const auto found = use.find({group, provider});
  return found == use.end() ? nullptr : &found->second;
}

bool group_provider_busy(const RoomContext& c, const std::string& group, Provider provider) {
  const GroupFigures* f = figures_of(c.use, group, provider);
  if (f != nullptr && f->requests_6h > 0) return true;
  return c.recent.refused.contains({group, provider});
}

bool group_takes_provider(const RoomContext& c, const std::vector<const Account*>& accounts, const std::string& group,
                          Provider provider) {
  for (const Account* a : accounts) {
    if (a->provider == provider) return true;
  }
  for (const Lend& loan : c.settings.lent) {
    if (loan.feed && loan.to == group && loan.provider == provider) return true;
  }
  const GroupFigures* f = figures_of(c.use, group, provider);
  return f != nullptr && f->requests_6h > 0;
}

bool free_to_serve(const RoomContext& c, const Account& account) {
  if (!account.enabled || account.kind != AccountKind::oauth) return false;
  if (c.snapshot.elsewhere.contains(account.id) || c.snapshot.assigned_to.contains(account.id)) return false;
  const auto delegated = c.snapshot.delegated.find(account.id);
  return delegated == c.snapshot.delegated.end() ||
         (!delegated->second.ended_at && delegated->second.lease_until > c.now);
}

}  // namespace

std::vector<CoverageRow> group_coverage_rows(const Snapshot& snapshot, const GroupFiguresMap& use, const RecentUse& recent,
                                             const RoomSets& sets, const BalancingSettings& settings, int64_t now) {
  const RoomContext c{snapshot, use, recent, sets, settings, now, lookahead_seconds(settings)};
  std::vector<CoverageRow> rows;
  for (const std::string& group : group_names_with_default(snapshot)) {
    const std::vector<const Account*> accounts = group_accounts(snapshot, group);
    const bool critical = listed(settings.critical, group);
    const bool tracked = listed(settings.tracks, group);
    const bool in_fed_list = std::any_of(settings.fed.begin(), settings.fed.end(),
                                         [&](const Fed& f) { return f.pool == group; });
    for (Provider provider : {Provider::claude, Provider::codex}) {
      if (!group_takes_provider(c, accounts, group, provider)) continue;
      CoverageRow row;
      row.group = group;
      row.provider = provider;
      for (const Account* a : accounts) {
        if (a->provider != provider || !free_to_serve(c, *a)) continue;
        ++row.accounts;
        if (!sets.sign_in_required.contains(a->id) && !account_out_of_room(c, *a, group)) ++row.room;
      }
      row.in_use = group_provider_busy(c, group, provider);
      const GroupFigures* f = figures_of(use, group, provider);
      row.idle = recent.week_of_history && !critical && !tracked && !row.in_use &&
                 !recent.used_today.contains({group, provider}) && (f == nullptr || f->hourly_7d <= 0.0);
      row.critical = critical;
      row.layer = critical ? 1 : tracked ? 2 : 3;
      // The feed serves the groups of its list, and also every critical or tracked group but
      // "default", which only its list entry feeds.
      row.fed = in_fed_list || (group != "default" && (critical || tracked));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace lanternwick
