#include "core/usage/rotation.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "core/accounts/account_credentials.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

constexpr int64_t kMaxMoment = std::numeric_limits<int64_t>::max();

// -1 when a < b, 1 when a > b, 0 when equal, in the total order of doubles.
int total_compare(double a, double b) {
  auto order = std::strong_order(a, b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

const UsageWindow* window_named(const Usage& usage, std::string_view name) {
  for (const auto& w : usage.windows) if (w.name == name) return &w;
  return nullptr;
}

bool contains(const std::set<std::string>& set, const std::string& id) { return set.count(id) > 0; }

// Compares keys in order; negative: the first argument wins.
template <class... Keys>
int first_difference(Keys... keys) {
  int result = 0;
  ((result == 0 ? (result = keys) : 0), ...);
  return result;
}

int prefer_true(bool a, bool b) { return a == b ? 0 : a ? -1 : 1; }
int prefer_lower(double a, double b) { return total_compare(a, b); }
int prefer_lower_moment(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }
int prefer_smaller_id(const std::string& a, const std::string& b) { return a < b ? -1 : a > b ? 1 : 0; }

// A request's kind rule: completions run only on API keys after an API key or nothing; other
// requests run on the previous kind, or on OAuth when there was none.
bool passes_kind_rule(AccountKind kind, bool completions, std::optional<AccountKind> previous) {
  if (completions) return kind == AccountKind::api_key && (!previous || *previous == AccountKind::api_key);
  return previous ? kind == *previous : kind == AccountKind::oauth;
}

}  // namespace

UsageReading rotation_window_state(const Account& account, int64_t max_age, int64_t now) {
  if (!account.usage || !account.usage_health || account.usage_health->status != "ok") return {};
  const Usage& u = *account.usage;
  const UsageHealth& h = *account.usage_health;
  if (u.source == "response_headers" && (!window_named(u, "five_hour") || !window_named(u, "seven_day"))) return {};
  if (now - h.checked_at > max_age || now - u.observed_at > max_age) return {};
  if (u.observed_at > h.checked_at || h.checked_at > now) return {};
  if (u.windows.empty()) {
    if (u.resets_at && *u.resets_at <= now) return {};
    return {true, u.used_percent};
  }
  bool any = false;
  double highest = 0;
  for (const auto& w : u.windows) {
    if (is_feature_window(w)) continue;
    if (w.resets_at && *w.resets_at <= now) return {};
    highest = any ? std::max(highest, w.used_percent) : w.used_percent;
    any = true;
  }
  if (!any) return {};
  return {true, highest};
}

UsageReading renewed_usage(const AccountStore& store, const Account& account, int64_t max_age, int64_t now) {
  auto moment = store.side().observation_moments.read([&](const auto& moments) -> std::optional<int64_t> {
    auto it = moments.find(account.id);
    if (it == moments.end()) return std::nullopt;
    return it->second;
  });
  if (!moment || *moment > now || now - *moment > max_age) return {};
  if (!account.usage || !account.usage_health || account.usage_health->status != "ok") return {};
  if (*moment > account.usage_health->checked_at) return {};
  const UsageWindow* five = window_named(*account.usage, "five_hour");
  const UsageWindow* seven = window_named(*account.usage, "seven_day");
  if (!five || !seven) return {};
  if ((five->resets_at && *five->resets_at <= now) || (seven->resets_at && *seven->resets_at <= now)) return {};
  return {true, std::max(five->used_percent, seven->used_percent)};
}

double weekly_headroom_rate(const Account& account, int64_t now) {
  if (!account.usage) return 0;
  const Usage& u = *account.usage;
  double used = u.used_percent;
  std::optional<int64_t> reset = u.resets_at;
  const UsageWindow* chosen = nullptr;
  for (const auto& w : u.windows) {
    if (!is_feature_window(w) && (w.name == "seven_day" || w.name == "secondary")) {
      chosen = &w;
      break;
    }
  }
  if (!chosen) {
    for (const auto& w : u.windows) {
      if (is_feature_window(w)) continue;
      // The latest reset wins; an unknown reset counts as the earliest; ties go to the later one.
      if (!chosen || (w.resets_at && (!chosen->resets_at || *w.resets_at >= *chosen->resets_at)) ||
          (!w.resets_at && !chosen->resets_at)) {
        chosen = &w;
      }
    }
  }
  if (chosen) {
    used = chosen->used_percent;
    reset = chosen->resets_at;
  }
  double left = std::max(100.0 - used, 0.0);
  if (!reset) return left / 168;
  if (*reset > now) return left / std::max(1.0, static_cast<double>(*reset - now) / 3600.0);
  return 100.0 / 168;
}

bool usage_runs_out_soon(const Account& account, int64_t now) {
  if (!account.usage) return false;
  const Usage& u = *account.usage;
  for (const auto& w : u.windows) {
    if (is_feature_window(w) || !(w.used_percent > 0 && w.used_percent < 100)) continue;
    if (!w.resets_at || *w.resets_at <= now || *w.resets_at <= u.observed_at) continue;
    int64_t length = 0;
    if (w.name == "primary" || w.name == "five_hour") length = 18000;
    else if (w.name == "seven_day" || w.name == "secondary") length = 604800;
    else continue;
    int64_t elapsed = u.observed_at - (*w.resets_at - length);
    if (elapsed < 600) continue;
    double seconds = (100 - w.used_percent) / (w.used_percent / static_cast<double>(elapsed));
    int64_t to_full;
    if (std::isnan(seconds)) to_full = 0;
    else if (seconds >= 9.2e18) to_full = kMaxMoment;
    else to_full = static_cast<int64_t>(std::llround(seconds));
    int64_t full_at = to_full > kMaxMoment - u.observed_at ? kMaxMoment : u.observed_at + to_full;
    if (full_at < *w.resets_at && full_at <= now + 3600) return true;
  }
  return false;
}

int compare_by_headroom(const Account& a, const Account& b, int64_t now, double pa, double pb) {
  bool a_under = pa < 80, b_under = pb < 80;
  if (a_under != b_under) return a_under ? -1 : 1;
  if (a_under) {
    int rates = -total_compare(weekly_headroom_rate(a, now), weekly_headroom_rate(b, now));
    if (rates != 0) return rates;
  }
  return total_compare(pa, pb);
}

namespace {

// Under a "managed" policy: the rotation candidate, allowed by the group's organizations, whose
// weekly window resets within a day while it has room to spend (fresh, at most 90 percent and
// below the threshold less the hysteresis) and at least twice the current account's weekly
// headroom rate; the best by the 80-percent rule, then the smaller id; none when none qualifies.
// REQUIRES: `s` is the committed snapshot under the store's write lock.
const Account* best_expiring_headroom_candidate(AccountStore& store, const Snapshot& s, const RotationPolicy& policy,
                                                const Account& current, int64_t now,
                                                const std::set<std::string>& limited) {
  const double current_rate = weekly_headroom_rate(current, now);
  const Account* best = nullptr;
  double best_percent = 0;
  for (const auto& a : s.accounts) {
    if (a.id == current.id || a.provider != policy.provider || a.kind != current.kind) continue;
    if (!account_serves_group_checked(s, a, policy.pool) || contains(limited, a.id) ||
        s.assigned_to.count(a.id) || !account_organization_allows_group(s, policy.pool, a)) {
      continue;
    }
    const UsageWindow* weekly = nullptr;
    if (a.usage) {
      for (const auto& w : a.usage->windows) {
        if (w.name == "seven_day" || w.name == "secondary") {
          weekly = &w;
          break;
        }
      }
    }
    if (!weekly || !weekly->resets_at || *weekly->resets_at <= now || *weekly->resets_at - now > 86400) continue;
    UsageReading state = rotation_window_state(a, policy.max_age_seconds, now);
    if (!state.present || state.percent > 90 ||
        !(state.percent < policy.threshold_percent - policy.hysteresis_percent)) {
      continue;
    }
    if (weekly_headroom_rate(a, now) < 2 * current_rate) continue;
    if (best) {
      int order = first_difference(compare_by_headroom(a, *best, now, state.percent, best_percent),
                                   prefer_smaller_id(a.id, best->id));
      if (order >= 0) continue;
    }
    if (!account_credential_usable(store, a, policy, now)) continue;
    best = &a;
    best_percent = state.percent;
  }
  return best;
}

}  // namespace

Result<RotationDecision> rotation_decision(AccountStore& store, const RotationPolicy& policy,
                                           const std::optional<std::string>& current_id, int64_t now,
                                           const std::set<std::string>& limited) {
  LW_RETURN_IF_ERROR(validate_rotation_policy(policy));
  if (now < 1) return Error{"Invalid rotation time"};
  if (!policy.enabled) return RotationDecision{"disabled", std::nullopt, false};
  const bool is_limited = current_id && contains(limited, *current_id);

  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Snapshot& s = guard.committed();
  const Account* current = nullptr;
  if (current_id) {
    for (const auto& a : s.accounts) {
      if (a.id == *current_id && a.provider == policy.provider && account_serves_group(s, a, policy.pool)) {
        current = &a;
        break;
      }
    }
  }
  if (!current) return RotationDecision{"current_unavailable", std::nullopt, false};
  const int64_t m = std::max<int64_t>(300, policy.max_age_seconds);
  auto read_usage = [&] {
    UsageReading fresh = rotation_window_state(*current, m, now);
    UsageReading confirmed = fresh.present ? UsageReading{} : renewed_usage(store, *current, m, now);
    return std::pair{fresh, confirmed};
  };

  enum class Mode { threshold, limited, runs_out } mode = Mode::threshold;
  if (is_limited) {
    mode = Mode::limited;
  } else {
    auto [fresh, confirmed] = read_usage();
    bool full = (fresh.present && fresh.percent >= 100) || (confirmed.present && confirmed.percent >= 100);
    if (!full && policy.last_switched_at &&
        (now < *policy.last_switched_at ||
         now - *policy.last_switched_at < policy.cooldown_seconds)) {
      return RotationDecision{"cooldown", std::nullopt, false};
    }
    if (!account_credential_usable(store, *current, policy, now)) {
      return RotationDecision{"current_unavailable", std::nullopt, false};
    }
    std::tie(fresh, confirmed) = read_usage();
    if (!fresh.present && !(confirmed.present && confirmed.percent >= policy.threshold_percent)) {
      return RotationDecision{confirmed.present ? "stale_usage" : "usage_unavailable", std::nullopt, false};
    }
    double percent = fresh.present ? fresh.percent : confirmed.percent;
    if (percent < policy.threshold_percent) {
      if (policy.target == "managed") {
        const Account* best = best_expiring_headroom_candidate(store, s, policy, *current, now, limited);
        if (best) return RotationDecision{"expiring_headroom", best->id, false};
        if (!usage_runs_out_soon(*current, now)) return RotationDecision{"below_threshold", std::nullopt, false};
        mode = Mode::runs_out;
      } else {
        return RotationDecision{"below_threshold", std::nullopt, false};
      }
    }
  }

  // Candidate search.
  auto is_candidate = [&](const Account& a) {
    return a.id != current->id && a.provider == policy.provider && a.kind == current->kind &&
           account_serves_group_checked(s, a, policy.pool) && !contains(limited, a.id) && !s.assigned_to.count(a.id);
  };
  auto allowed = [&](const Account& a) { return account_organization_allows_group(s, policy.pool, a); };
  const Account* chosen = nullptr;

  // a. Fresh readings below the cap.
  {
    const double cap = mode == Mode::limited ? 100 : policy.threshold_percent - policy.hysteresis_percent;
    const Account* best = nullptr;
    double best_percent = 0;
    for (const auto& a : s.accounts) {
      if (!is_candidate(a)) continue;
      UsageReading state = rotation_window_state(a, policy.max_age_seconds, now);
      if (!state.present || !(state.percent < cap)) continue;
      if (best) {
        int order = first_difference(
            prefer_true(allowed(a), allowed(*best)),
            policy.target == "claude_cli" ? -total_compare(state.percent, best_percent) : 0,
            compare_by_headroom(a, *best, now, state.percent, best_percent),
            prefer_lower_moment(a.created_at, best->created_at), prefer_smaller_id(a.id, best->id));
        if (order >= 0) continue;
      }
      if (!account_credential_usable(store, a, policy, now)) continue;
      best = &a;
      best_percent = state.percent;
    }
    chosen = best;
  }
  if (!chosen && mode == Mode::limited) {
    // b. Any room left.
    const Account* best = nullptr;
    for (const auto& a : s.accounts) {
      if (!is_candidate(a) || !(effective_used_percent(a, now) < 100)) continue;
      if (best) {
        int order = first_difference(prefer_true(allowed(a), allowed(*best)),
                                     prefer_lower(effective_used_percent(a, now), effective_used_percent(*best, now)),
                                     prefer_lower_moment(a.created_at, best->created_at),
                                     prefer_smaller_id(a.id, best->id));
        if (order >= 0) continue;
      }
      if (!account_credential_usable(store, a, policy, now)) continue;
      best = &a;
    }
    chosen = best;
  }
  if (!chosen && mode == Mode::limited) {
    // c. A limit that lifts before the current account's.
    const int64_t current_end = account_limit_reached(*current, now).value_or(kMaxMoment);
    const Account* best = nullptr;
    int64_t best_end = 0;
    for (const auto& a : s.accounts) {
      if (!is_candidate(a)) continue;
      auto end = account_limit_reached(a, now);
      if (!end || !(*end > now) || !(*end < current_end)) continue;
      if (best) {
        int order = first_difference(prefer_true(allowed(a), allowed(*best)), prefer_lower_moment(*end, best_end),
                                     prefer_smaller_id(a.id, best->id));
        if (order >= 0) continue;
      }
      if (!account_credential_usable(store, a, policy, now)) continue;
      best = &a;
      best_end = *end;
    }
    chosen = best;
  }

  if (chosen) {
    std::string reason = mode == Mode::limited ? "limit_reached" : mode == Mode::runs_out ? "runs_out_soon"
                                                                                         : "threshold_reached";
    return RotationDecision{reason, chosen->id, !allowed(*chosen)};
  }
  std::string reason = mode == Mode::limited    ? "limit_no_eligible_account"
                       : mode == Mode::runs_out ? "below_threshold"
                                                : "no_eligible_account";
  return RotationDecision{reason, std::nullopt, false};
}

Result<RotationPolicy> find_group_rotation_policy(AccountStore& store, Provider provider, const std::string& pool) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  for (const auto& p : guard.committed().policies) {
    if (p.provider == provider && p.pool == pool && p.target == "managed") return p;
  }
  RotationPolicy policy = default_rotation_policy(provider, std::string(pool));
  policy.cooldown_seconds = 0;
  return policy;
}

std::set<std::string> copy_store_side_table(const AccountStore& store) {
  return store.side().limited_accounts.copy();
}

std::set<std::string> copy_ended_seats(const AccountStore& store) { return store.side().ended_seats.copy(); }

Result<std::optional<AccountWithCredential>> select_account_for_request(AccountStore& store, Provider provider,
                                                                        const std::string& pool, bool completions,
                                                                        std::optional<AccountKind> previous_kind,
                                                                        int64_t now) {
  auto selected = selected_account_with_credential(store, provider, pool);
  if (selected.ok()) {
    if (passes_kind_rule(selected->account.kind, completions, previous_kind)) {
      return std::optional<AccountWithCredential>(std::move(selected).value());
    }
    return std::optional<AccountWithCredential>();
  }
  std::optional<std::string> away_from;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    auto route = guard.committed().routes.find(route_key(provider, pool));
    if (route != guard.committed().routes.end()) away_from = route->second;
  }
  return rotate_for_request(store, provider, pool, away_from, completions, previous_kind, now, "unusable");
}

Result<std::optional<AccountWithCredential>> rotate_for_request(AccountStore& store, Provider provider,
                                                                const std::string& pool,
                                                                const std::optional<std::string>& away_from,
                                                                bool completions,
                                                                std::optional<AccountKind> previous_kind, int64_t now,
                                                                std::string_view reason) {
  LW_ASSIGN_OR_RETURN(RotationPolicy policy, find_group_rotation_policy(store, provider, pool));
  std::set<std::string> excluded = copy_store_side_table(store);
  for (const auto& id : copy_ended_seats(store)) excluded.insert(id);
  const std::string key = route_key(provider, pool);

  if (reason == "failover") {
    auto protected_route = store.side().protected_routes.read([&](const auto& routes) -> std::optional<ProtectedRoute> {
      auto it = routes.find(key);
      if (it == routes.end()) return std::nullopt;
      return it->second;
    });
    if (protected_route && now - protected_route->at <= 900) {
      LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
      const Snapshot& s = guard.committed();
      auto route = s.routes.find(key);
      bool already = route != s.routes.end() && route->second == protected_route->account_id;
      const Account* x = find_account(s, protected_route->account_id);
      if (!already && x && x->usage && effective_used_percent(*x, now) >= policy.threshold_percent) {
        excluded.insert(x->id);
      }
    }
  }
  if (away_from) excluded.insert(*away_from);
  const std::set<std::string> recent = store.side().recent_hour.copy();

  std::optional<Account> best;
  bool outside = false;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Snapshot& s = guard.committed();
    int best_category = 0;
    double best_percent = 0;
    for (const auto& a : s.accounts) {
      if (a.provider != policy.provider || !account_serves_group_checked(s, a, pool) || excluded.count(a.id) ||
          s.assigned_to.count(a.id) || !passes_kind_rule(a.kind, completions, previous_kind)) {
        continue;
      }
      UsageReading state = rotation_window_state(a, policy.max_age_seconds, now);
      int category;
      double percent;
      bool ok_health = a.usage_health && a.usage_health->status == "ok";
      if (state.present) {
        category = 0;
        percent = state.percent;
      } else {
        category = ok_health && !recent.count(a.id) ? 1 : 2;
        percent = effective_used_percent(a, now);
      }
      if (percent >= 100) continue;
      if (best) {
        int within = category == 0 && best_category == 0 ? compare_by_headroom(a, *best, now, percent, best_percent)
                     : category == best_category         ? prefer_lower(percent, best_percent)
                                                         : 0;
        int order = first_difference(
            prefer_true(account_organization_allows_group(s, pool, a), account_organization_allows_group(s, pool, *best)),
            category < best_category ? -1 : category > best_category ? 1 : 0, within,
            prefer_lower_moment(a.created_at, best->created_at), prefer_smaller_id(a.id, best->id));
        if (order >= 0) continue;
      }
      if (!account_credential_usable(store, a, policy, now)) continue;
      best = a;
      best_category = category;
      best_percent = percent;
    }
    if (best) outside = !account_organization_allows_group(s, pool, *best);
  }

  if (!best) {
    store.side().rotation_counters.change([&](RotationCounters& counters) {
      ++counters.exhausted;
      auto guard = lock_store_writes(store);
      if (!guard.ok()) {
        ++counters.alone;
        return;
      }
      const Snapshot& s = guard->committed();
      int considered = 0;
      for (const auto& a : s.accounts) {
        if (a.provider != policy.provider || !account_serves_group(s, a, pool) || group_refuses_account(s, pool, a)) {
          continue;
        }
        ++considered;
        if (excluded.count(a.id)) ++counters.held;
        else if (!passes_kind_rule(a.kind, completions, previous_kind)) ++counters.kind;
        else if (s.assigned_to.count(a.id) || !account_credential_usable(store, a, policy, now)) ++counters.credential;
        else ++counters.full;
      }
      if (considered <= 1) ++counters.alone;
    });
    return std::optional<AccountWithCredential>();
  }

  LW_ASSIGN_OR_RETURN(bool changed, select_pool_account(store, provider, pool, best->id, now,
                                                        ExpectedSelection{away_from}, false));
  if (changed) {
    std::string detail = outside && reason == "failover" ? "failover_outside" : std::string(reason);
    (void)append_store_event(store, "rotation", best->id, detail);
    store.side().rotation_counters.change([&](RotationCounters& counters) {
      ++counters.moved;
      if (outside) ++counters.outside;
    });
  }
  auto selected = selected_account_with_credential(store, provider, pool);
  if (!selected.ok() || !passes_kind_rule(selected->account.kind, completions, previous_kind)) {
    return std::optional<AccountWithCredential>();
  }
  return std::optional<AccountWithCredential>(std::move(selected).value());
}

}  // namespace lanternwick
