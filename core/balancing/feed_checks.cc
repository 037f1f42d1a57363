#include "core/balancing/feed_checks.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/accounts/account_selection.h"
#include "core/balancing/group_lists.h"
#include "core/limits/account_room.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/usage/rotation.h"

namespace lanternwick {
namespace {

const GroupFigures* figures_of(const FeedContext& c, std::string_view group, Provider provider) {
  const auto found = c.demand.find({std::string(group), provider});
  return found == c.demand.end() ? nullptr : &found->second;
}

bool kept_anywhere(const FeedContext& c, const std::string& account) {
  return std::any_of(c.forecast.kept.begin(), c.forecast.kept.end(),
                     [&](const GroupAccount& pair) { return pair.second == account; });
}

// The threshold of the group's managed policy for the provider (else its default), 1 to 100.
double spent_threshold(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view group) {
  for (const RotationPolicy& p : policies) {
    if (p.provider == provider && p.pool == group && p.target == "managed") {
      return std::clamp(p.threshold_percent, 1.0, 100.0);
    }
  }
  return std::clamp(default_rotation_policy(provider, std::string(group)).threshold_percent, 1.0, 100.0);
}

}  // namespace

int64_t feed_lookahead_seconds(const BalancingSettings& settings) {
  return static_cast<int64_t>(effective_lookahead_minutes(settings)) * 60;
}

FeedContext feed_context(const Snapshot& snapshot, const GroupFiguresMap& demand, const FeedForecast& forecast,
                         const FeedAccountSets& sets, const BalancingSettings& settings, int64_t now) {
  return FeedContext{snapshot, demand, forecast, sets, settings, now, feed_lookahead_seconds(settings)};
}

FeedContext bare_feed_context(const Snapshot& snapshot, const BalancingSettings& settings, int64_t now) {
  static const GroupFiguresMap no_demand;
  static const FeedForecast no_forecast;
  static const FeedAccountSets no_sets;
  return feed_context(snapshot, no_demand, no_forecast, no_sets, settings, now);
}

std::optional<Fed> fed_entry(const BalancingSettings& settings, std::string_view pool) {
  if (pool == "default") return std::nullopt;
  for (const Fed& f : settings.fed) {
    if (f.pool == pool) return f;
  }
  if (group_layer(settings, pool) != GroupLayer::none) return Fed{std::string(pool), 0};
  return std::nullopt;
}

void sort_fed_groups(std::vector<Fed>& fed, const BalancingSettings& settings) {
  std::stable_sort(fed.begin(), fed.end(), [&](const Fed& a, const Fed& b) {
    const int la = static_cast<int>(group_layer(settings, a.pool)), lb = static_cast<int>(group_layer(settings, b.pool));
    return std::tie(la, a.priority, a.pool) < std::tie(lb, b.priority, b.pool);
  });
}

std::vector<Fed> fed_groups_in_order(const Snapshot& snapshot, const BalancingSettings& settings) {
  std::vector<Fed> fed = settings.fed;
  const auto has_entry = [&](const std::string& pool) {
    return std::any_of(fed.begin(), fed.end(), [&](const Fed& f) { return f.pool == pool; });
  };
  for (const auto* list : {&settings.critical, &settings.tracks}) {
    for (const std::string& pool : *list) {
      if (pool != "default" && !has_entry(pool)) fed.push_back(Fed{pool, 0});
    }
  }
  std::erase_if(fed, [&](const Fed& f) {
    const Project* group = find_group(snapshot, f.pool);
    return group == nullptr || group->tokens || group->off;
  });
  sort_fed_groups(fed, settings);
  return fed;
}

bool account_lendable(const Snapshot& snapshot, const BalancingSettings& settings,
                      const std::set<std::string>& current, const Account& account) {
  return account_is_lendable(snapshot, account) && !current.contains(account.id) &&
         std::find(settings.never_move.begin(), settings.never_move.end(), account.id) == settings.never_move.end();
}

RoomState room_state(const FeedContext& c, const Account& account, std::string_view group) {
  if (c.sets.sign_in.contains(account.id)) return {};
  const std::vector<RotationPolicy>& policies = c.snapshot.policies;
  RoomNow now = account_has_room_now(policies, group, account, c.sets.limited, c.sets.sign_in, c.now, false);
  if (!now.room && !kept_anywhere(c, account.id)) {
    now = account_has_room_now(policies, group, account, c.sets.limited, c.sets.sign_in, c.now, true);
  }
  if (now.room) return RoomState{RoomState::Kind::room, now.used_percent, 0};
  if (!account.usage) return {};
  // Back only when a window holds the account at the switching point itself, not merely past the
  // end of its room.
  const double threshold = spent_threshold(policies, account.provider, group);
  const int64_t until = c.now + c.lookahead;
  const Usage& usage = *account.usage;
  std::optional<int64_t> back;
  if (usage.windows.empty()) {
    if (std::isnan(usage.used_percent) || usage.used_percent < threshold || !usage.resets_at) return {};
    back = usage.resets_at;
  } else {
    for (const UsageWindow& w : usage.windows) {
      if (is_feature_window(w) || !(w.used_percent >= threshold)) continue;
      if (!w.resets_at) return {};
      if (!back || *w.resets_at > *back) back = w.resets_at;
    }
  }
  if (!back || *back > until) return {};
  return RoomState{RoomState::Kind::back, 0, *back};
}

bool candidate_before(const FeedContext& c, const Account& a, const RoomState& ra, const Account& b,
                      const RoomState& rb) {
  const bool a_room = ra.kind == RoomState::Kind::room, b_room = rb.kind == RoomState::Kind::room;
  if (a_room != b_room) return a_room;
  if (a_room) {
    const int order = compare_by_headroom(a, b, c.now, ra.used_percent, rb.used_percent);
    if (order != 0) return order < 0;
  } else if (ra.back_at != rb.back_at) {
    return ra.back_at < rb.back_at;
  }
  return a.id < b.id;
}

bool group_recent_use(const FeedContext& c, std::string_view group, Provider provider) {
  const GroupFigures* f = figures_of(c, group, provider);
  if (f != nullptr && f->requests_6h > 0) return true;
  return c.forecast.recent.contains({std::string(group), provider});
}

double group_pace(const FeedContext& c, std::string_view group, Provider provider) {
  const GroupFigures* f = figures_of(c, group, provider);
  return f == nullptr ? 0.0 : f->hourly_7d;
}

bool group_uses_provider(const FeedContext& c, std::string_view group, Provider provider) {
  for (const Account* a : group_accounts(c.snapshot, group)) {
    if (a->provider == provider) return true;
  }
  const bool lent_to = std::any_of(c.settings.lent.begin(), c.settings.lent.end(), [&](const Lend& l) {
    return l.feed && l.to == group && l.provider == provider;
  });
  if (lent_to) return true;
  const GroupFigures* f = figures_of(c, group, provider);
  return f != nullptr && f->requests_6h > 0;
}

bool group_is_idle(const FeedContext& c, std::string_view group, Provider provider) {
  return c.forecast.idle_known && group_layer(c.settings, group) == GroupLayer::none &&
         !group_recent_use(c, group, provider) && !c.forecast.not_idle.contains({std::string(group), provider}) &&
         group_pace(c, group, provider) <= 0;
}

uint64_t usable_account_count(const FeedContext& c, std::string_view group, Provider provider,
                              const std::set<GroupAccount>& taken) {
  uint64_t count = 0;
  for (const Account* a : group_accounts(c.snapshot, group)) {
    if (a->provider != provider || !account_is_lendable(c.snapshot, *a)) continue;
    if (taken.contains({std::string(group), a->id})) continue;
    if (room_state(c, *a, group).kind != RoomState::Kind::spent) ++count;
  }
  return count;
}

bool account_spent_for_group(const FeedContext& c, const Account& account, std::string_view group) {
  if (room_state(c, account, group).kind != RoomState::Kind::spent || c.sets.sign_in.contains(account.id)) {
    return false;
  }
  if (c.sets.limited.contains(account.id)) return true;
  if (!account.usage) return false;
  const double threshold = spent_threshold(c.snapshot.policies, account.provider, group);
  const Usage& usage = *account.usage;
  if (usage.windows.empty()) return usage.used_percent >= threshold;
  return std::any_of(usage.windows.begin(), usage.windows.end(),
                     [&](const UsageWindow& w) { return !is_feature_window(w) && w.used_percent >= threshold; });
}

std::optional<LoanRefusal> check_feed_loan(const Snapshot& snapshot, const BalancingSettings& settings,
                                           const std::set<std::string>& current, const Lend& loan) {
  const Account* account = find_account(snapshot, loan.account);
  if (account == nullptr) return LoanRefusal{"account_gone", false};
  if (account->pool == loan.to || !group_shares_account(snapshot, *account, loan.to)) {
    return LoanRefusal{"share_gone", false};
  }
  if (loan.to != "default" && !fed_entry(settings, loan.to)) return LoanRefusal{"feed_off", true};
  const bool plain_to_layered =
      group_layer(settings, loan.from) == GroupLayer::none && group_layer(settings, loan.to) != GroupLayer::none;
  if (loan.from != "default" && !fed_entry(settings, loan.from) && !plain_to_layered) {
    return LoanRefusal{"feed_off", true};
  }
  for (const std::string* pool : {&loan.from, &loan.to}) {
    const Project* group = find_group(snapshot, *pool);
    if (group != nullptr && group->off) return LoanRefusal{"group_off", true};
  }
  if (account->pool != loan.from || !account_lendable(snapshot, settings, current, *account) ||
      !account_fits_group(snapshot, loan.to, *account, settings.personal_serves)) {
    return LoanRefusal{"not_lendable", true};
  }
  return std::nullopt;
}

BalanceMove feed_return_move(const Lend& loan, std::string reason, bool apply) {
  BalanceMove move = make_return_move(loan, std::move(reason), apply, MoveFigures{});
  move.feed = FeedFigures{};
  return move;
}

}  // namespace lanternwick
