// Which account serves a group: the fullness of an account's usage and when its limit lifts,
// whether its sign-in can serve under a rotation policy now, and the selected account of each
// provider and group (the routes of the `Snapshot`) with the refusals that keep the wrong
// account out.
// Thread-safety: the measures are pure; the selection operations run under the store's write
// lock and may read the credential storage while holding it.
#pragma once

#include <optional>
#include <string>

#include "core/store/account_store.h"
#include "core/records/credential.h"

namespace lanternwick {

// The refusal of a route that spends tokens in a group that runs on subscriptions only.
inline constexpr char kSubscriptionsOnlyRefusal[] =
    "This group runs on subscriptions only, so a route that spends tokens (Hermes, OpenCode, another agent, a paid key "
    "or an API-key account) is refused. Choose a subscription, or turn the group's subscriptions-only setting off.";

// 99 without a reading; 0 once every non-feature window (or the reading) has reset.
double effective_used_percent(const Account& account, int64_t now);
// The moment the account's limit lifts (now or earlier: it has room); nothing when unknown.
std::optional<int64_t> account_limit_reached(const Account& account, int64_t now);
bool is_feature_window(const UsageWindow& window);
// The account that takes the group over from `leaving` (another account of its provider and
// kind, on, serving the group, neither elsewhere nor given to an agent): one with room now, the
// least used first; then one without a reading; then the one whose limit lifts first. Ties go to
// the older account, then to store order. None when no account may.
std::optional<Account> pick_group_replacement(const Snapshot& snapshot, const Account& leaving,
                                              std::string_view pool, int64_t now);
// The account that takes the ordinary Claude Code over from `leaving`: another Claude OAuth
// account, on, with a provider identity, in no group, neither elsewhere, given to an agent nor a
// seat delegated here; ranked as `pick_group_replacement` ranks. None when none may.
std::optional<Account> pick_replacement_account(const Snapshot& snapshot, std::string_view leaving, int64_t now);
bool account_credential_usable(AccountStore& store, const Account& account, const RotationPolicy& policy,
                               int64_t now);

struct AccountWithCredential {
  Account account;
  Credential credential;
};

// The expected current account of a compare-and-set selection: which account the route must
// name (an absent id: none selected) for the selection to go ahead.
struct ExpectedSelection {
  std::optional<std::string> account_id;
};

// True when the selection was made and committed; false when the route no longer named the
// expected account and nothing changed.
Result<bool> select_pool_account(AccountStore& store, Provider provider, const std::string& pool,
                                 const std::string& account_id, std::optional<int64_t> switch_moment,
                                 const std::optional<ExpectedSelection>& expected, bool use_anyway);
Status select_account_for_transfer(AccountStore& store, Provider provider, const std::string& pool,
                                   const std::string& account_id);
std::optional<Account> selected_account(AccountStore& store, Provider provider, const std::string& pool);
Result<AccountWithCredential> selected_account_with_credential(AccountStore& store, Provider provider,
                                                               const std::string& pool);
// Whether the group runs on subscriptions only (its id is in subscriptions_only, byte for byte).
Result<bool> is_subscriptions_only(const AccountStore& store, std::string_view pool);

// The account of that id and provider, whatever its group, with its usable credential, read
// under the write lock: a change being committed is seen whole. "Account not found", or the
// credential's refusal.
Result<AccountWithCredential> account_with_credential(AccountStore& store, Provider provider,
                                                      const std::string& account_id);

}  // namespace lanternwick
