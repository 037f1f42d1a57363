#include "core/accounts/account_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_rules.h"
#include "core/rules/group_table.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool is_feature_window(const UsageWindow& window) { return window.name.rfind("feature_", 0) == 0; }

double effective_used_percent(const Account& account, int64_t now) {
  if (!account.usage) return 99;
  const Usage& usage = *account.usage;
  bool any = false, all_reset = true;
  double highest = 0;
  for (const auto& w : usage.windows) {
    if (is_feature_window(w)) continue;
    if (!any || w.used_percent > highest) highest = w.used_percent;
    any = true;
    if (!w.resets_at || now < *w.resets_at) all_reset = false;
  }
  if (any) return all_reset ? 0 : highest;
  if (usage.resets_at && now >= *usage.resets_at) return 0;
  if (usage.windows.empty()) return usage.used_percent;
  return 99;
}

std::optional<int64_t> account_limit_reached(const Account& account, int64_t now) {
  if (effective_used_percent(account, now) < 100) return now;
  const Usage& usage = *account.usage;
  std::optional<int64_t> latest;
  bool capped = false;
  for (const auto& w : usage.windows) {
    if (is_feature_window(w) || w.used_percent < 100) continue;
    capped = true;
    if (!w.resets_at) return std::nullopt;
    latest = latest ? std::max(*latest, *w.resets_at) : *w.resets_at;
  }
  if (capped) return latest;
  if (usage.resets_at && *usage.resets_at > now) return usage.resets_at;
  return std::nullopt;
}

namespace {

// (0, ten times the fullest non-feature window's percent) with room now; (1, 0) without a reading
// or with feature windows only; (2, when the limit lifts, or the largest number when unknown) at
// its limit. The lowest rank is the best replacement.
std::pair<int, int64_t> replacement_rank(const Account& account, int64_t now) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const bool unread = !account.usage || (!account.usage->windows.empty() &&
                                         std::all_of(account.usage->windows.begin(), account.usage->windows.end(),
                                                     is_feature_window));
  if (unread) return {1, 0};
  const std::optional<int64_t> usable = account_limit_reached(account, now);
  if (!usable) return {2, kMost};
  if (*usable > now) return {2, *usable};
  // Room now: the fullest non-feature window, or the reading's own figure without windows. A
  // percent that is not a number is passed over; a score past the largest number is that number.
  double highest = account.usage->windows.empty() ? account.usage->used_percent : 0;
  for (const UsageWindow& w : account.usage->windows) {
    if (!is_feature_window(w) && !std::isnan(w.used_percent)) highest = std::max(highest, w.used_percent);
  }
  const double score = highest * 10;
  if (std::isnan(score)) return {0, 0};
  if (score >= static_cast<double>(kMost)) return {0, kMost};
  return {0, static_cast<int64_t>(score)};
}

// The candidate of lowest rank, then the older, then the earlier in store order.
template <class Fits>
std::optional<Account> pick_lowest_rank(const Snapshot& snapshot, int64_t now, Fits&& fits) {
  std::optional<std::tuple<int, int64_t, int64_t, size_t>> best;
  std::optional<Account> chosen;
  for (size_t i = 0; i < snapshot.accounts.size(); ++i) {
    const Account& a = snapshot.accounts[i];
    if (!fits(a)) continue;
    const auto [kind, value] = replacement_rank(a, now);
    const auto rank = std::make_tuple(kind, value, a.created_at, i);
    if (!best || rank < *best) {
      best = rank;
      chosen = a;
    }
  }
  return chosen;
}

}  // namespace

std::optional<Account> pick_group_replacement(const Snapshot& snapshot, const Account& leaving,
                                              std::string_view pool, int64_t now) {
  return pick_lowest_rank(snapshot, now, [&](const Account& a) {
    if (a.id == leaving.id || a.provider != leaving.provider || a.kind != leaving.kind || !a.enabled) return false;
    if (snapshot.elsewhere.contains(a.id) || snapshot.assigned_to.contains(a.id)) return false;
    return account_serves_group(snapshot, a, pool);
  });
}

std::optional<Account> pick_replacement_account(const Snapshot& snapshot, std::string_view leaving, int64_t now) {
  return pick_lowest_rank(snapshot, now, [&](const Account& a) {
    if (a.id == leaving || a.provider != Provider::claude || a.kind != AccountKind::oauth || !a.enabled) return false;
    if (!a.external_identity || find_group(snapshot, a.pool)) return false;
    // A seat another machine delegated here never becomes Claude Code's own sign-in either.
    return !snapshot.elsewhere.contains(a.id) && !snapshot.assigned_to.contains(a.id) &&
           !snapshot.delegated.contains(a.id);
  });
}

bool account_credential_usable(AccountStore& store, const Account& account, const RotationPolicy& policy,
                               int64_t now) {
  if (!account.enabled) return false;
  const bool cli = policy.target == "claude_cli";
  if (cli && (account.provider != Provider::claude || account.pool != policy.pool ||
              account.kind != AccountKind::oauth || !account.external_identity ||
              !account.external_identity->account_id)) {
    return false;
  }
  auto credential = timed_read(store.credentials(), account.id);
  if (!credential.ok()) return false;
  bool live = !credential->expires_at || now < *credential->expires_at;
  if (!validate_account_credential(*credential, account.provider, account.kind).ok()) return false;
  if (cli) return (live || credential->refresh_token) && credential->native_context.has_value();
  return live;
}

Result<bool> select_pool_account(AccountStore& store, Provider provider, const std::string& pool,
                                 const std::string& account_id, std::optional<int64_t> switch_moment,
                                 const std::optional<ExpectedSelection>& expected, bool use_anyway) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Snapshot& s = guard.committed();
  const std::string key = route_key(provider, pool);
  auto route = s.routes.find(key);
  if (expected) {
    bool matches = route == s.routes.end() ? !expected->account_id
                                           : expected->account_id && *expected->account_id == route->second;
    if (!matches) return false;
  }
  if (s.elsewhere.count(account_id)) {
    return Error{
        "This account is in use on another machine. Use one of this machine's accounts, or clear the mark if it "
        "moved here."};
  }
  if (!use_anyway && s.assigned_to.count(account_id)) {
    return Error{
        "This account is given to an agent, so Lanternwick does not use it. Take it back, or use it anyway."};
  }
  const Account* account = nullptr;
  for (const auto& a : s.accounts) {
    if (a.id == account_id && a.provider == provider && account_serves_group(s, a, pool) && a.enabled) {
      account = &a;
      break;
    }
  }
  if (!account) return Error{"Account is unavailable in this provider and pool"};
  if (is_claude_api_key(*account)) {
    const Project* tokens = pay_per_token_group(s);
    bool already = route != s.routes.end() && route->second == account_id;
    if (tokens && tokens->pool != account->pool && !already) {
      return Error{
          "This Claude API key is outside the pay-per-token group, so no daily ceiling holds it, and Lanternwick "
          "never selects or launches it there. Move it to the pay-per-token group first."};
    }
  }
  if (account->kind == AccountKind::api_key && contains(s.subscriptions_only, pool)) {
    return Error{kSubscriptionsOnlyRefusal};
  }
  LW_RETURN_IF_ERROR(read_account_secret(store, *account));

  Snapshot copy = clone_snapshot(s);
  copy.routes[key] = account_id;
  if (switch_moment) {
    for (auto& policy : copy.policies) {
      if (policy.provider != provider || policy.pool != pool || policy.target != "managed") continue;
      int64_t now = store.clock().unix_now_secs();
      if (policy.last_switched_at && *switch_moment < *policy.last_switched_at &&
          *policy.last_switched_at <= now + 60) {
        return Error{"Rotation time precedes the last switch"};
      }
      policy.last_switched_at = *switch_moment;
      break;
    }
  }
  push_event(copy, "account_selected", account_id, "success", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return true;
}

Status select_account_for_transfer(AccountStore& store, Provider provider, const std::string& pool,
                                   const std::string& account_id) {
  LW_RETURN_IF_ERROR(select_pool_account(store, provider, pool, account_id, std::nullopt, std::nullopt, false));
  return {};
}

std::optional<Account> selected_account(AccountStore& store, Provider provider, const std::string& pool) {
  auto guard = lock_store_writes(store);
  if (!guard.ok()) return std::nullopt;
  const Snapshot& s = guard->committed();
  auto route = s.routes.find(route_key(provider, pool));
  if (route == s.routes.end()) return std::nullopt;
  for (const auto& a : s.accounts) {
    if (a.id == route->second && a.provider == provider) {
      if (account_serves_group(s, a, pool)) return a;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<AccountWithCredential> selected_account_with_credential(AccountStore& store, Provider provider,
                                                               const std::string& pool) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Snapshot& s = guard.committed();
  auto route = s.routes.find(route_key(provider, pool));
  if (route == s.routes.end()) return Error{"No account selected for this provider and pool"};
  const Account* account = nullptr;
  for (const auto& a : s.accounts) {
    if (a.id == route->second && a.provider == provider && account_serves_group(s, a, pool)) {
      account = &a;
      break;
    }
  }
  if (!account || (account->kind == AccountKind::api_key && contains(s.subscriptions_only, pool))) {
    return Error{"Selected account unavailable"};
  }
  Account copy = *account;
  LW_ASSIGN_OR_RETURN(Credential credential, read_account_secret(store, copy));
  return AccountWithCredential{std::move(copy), std::move(credential)};
}

Result<AccountWithCredential> account_with_credential(AccountStore& store, Provider provider,
                                                      const std::string& account_id) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  for (const auto& a : guard.committed().accounts) {
    if (a.id != account_id || a.provider != provider) continue;
    Account copy = a;
    LW_ASSIGN_OR_RETURN(Credential credential, read_account_secret(store, copy));
    return AccountWithCredential{std::move(copy), std::move(credential)};
  }
  return Error{"Account not found"};
}

Result<bool> is_subscriptions_only(const AccountStore& store, std::string_view pool) {
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  return contains(snapshot->subscriptions_only, pool);
}

}  // namespace lanternwick
