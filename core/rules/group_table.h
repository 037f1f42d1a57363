// Groups (pools) of the store and who serves them: the accounts a group may use, the groups an
// account serves, the clean-up of sharing lists and routes after a change, the pay-per-token
// group, and the checks of the group table at commit.
// Thread-safety: pure functions of the `Snapshot` they are given (changed in place where said).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

bool is_claude_api_key(const Account& account);
// Copies of one sign-in: same provider, equal external account ids (both present) and equal
// external organization ids (or none on both). The e-mail address plays no part.
bool same_sign_in(const Account& a, const Account& b);
const Project* find_group(const Snapshot& snapshot, std::string_view pool);
Project* find_group(Snapshot& snapshot, std::string_view pool);
const Account* find_account(const Snapshot& snapshot, std::string_view id);
Account* find_account(Snapshot& snapshot, std::string_view id);
// The groups one of whose folders is `folder` or holds it (whole path components), in store order.
std::vector<const Project*> groups_holding_folder(const Snapshot& snapshot, std::string_view folder);

// The shared-account list of a group ("default": default_shared); empty for an unknown group.
const std::vector<std::string>& shared_accounts_of_group(const Snapshot& snapshot, std::string_view pool);
bool account_serves_group(const Snapshot& snapshot, const Account& account, std::string_view pool);
// Whether the group's sharing list names the account and the group takes it, whatever the state
// of the account's own group: a share that stays in place while its lender is switched off.
bool group_shares_account(const Snapshot& snapshot, const Account& account, std::string_view pool);
// `account_serves_group`, the pay-per-token rule and the subscriptions-only rule.
bool account_serves_group_checked(const Snapshot& snapshot, const Account& account, std::string_view pool);
// The groups the account serves, its own first.
std::vector<std::string> pools_served_by_account(const Snapshot& snapshot, const Account& account);
// The same groups each once, in that order: where a launch looks for its group.
std::vector<std::string> account_groups(const Snapshot& snapshot, const Account& account);
// The accounts that may serve the group, its own accounts first.
std::vector<const Account*> group_accounts(const Snapshot& snapshot, std::string_view pool);

// Drops sharing entries that no longer make sense; true when a group's shared_accounts or
// default_shared lost an entry (losses of default_lent alone answer false).
bool prune_group_sharing(Snapshot& snapshot);
// The route keys whose account exists and still serves the key's provider and group.
std::vector<std::string> valid_route_keys(const Snapshot& snapshot);
// Routes whose account exists but no longer serves the key's group.
std::vector<std::pair<std::string, std::string>> stale_routes(const Snapshot& snapshot);
// Keeps only the routes of `valid_route_keys`.
void refresh_snapshot_routes(Snapshot& snapshot);

// The first group with tokens set, or null.
const Project* pay_per_token_group(const Snapshot& snapshot);
// Its pool, or the first free "tokens", "tokens-2", ... when there is none.
std::string pay_per_token_pool(const Snapshot& snapshot);
// The pool of the pay-per-token group, appended (switched off, "Pay-per-token keys") when missing.
std::string ensure_pay_per_token_group(Snapshot& snapshot, const Clock& clock);
void sort_groups(Snapshot& snapshot);
// (group id, account id) of every shared_accounts entry, ("default", id) of default_shared and
// ("lent", id) of default_lent.
std::set<std::pair<std::string, std::string>> sharing_pairs(const Snapshot& snapshot);

// The ids requested for a group's shared accounts that it may hold; none without sharing.
std::vector<std::string> acceptable_shared_accounts(const std::vector<std::string>& requested, const Snapshot& snapshot,
                                                    std::string_view pool, bool sharing);
// Route keys of the pool whose account is an API key, in key order.
std::vector<std::string> api_key_routes_of_pool(const Snapshot& snapshot, std::string_view pool);
// Whether the account fits the pool: not refused by isolation, no context refusal.
bool account_fits_context(const Snapshot& snapshot, std::string_view pool, const Account& account);
const Machine* machine_of_account(const Snapshot& snapshot, std::string_view account_id);

bool is_valid_source(std::string_view text);
// vendor/model, as OpenRouter names its models.
bool is_model_id(std::string_view text);
bool is_workflow_id(std::string_view text);

// The most groups a store holds; one more is refused with "Invalid metadata bounds".
inline constexpr size_t kGroupLimit = 64;
Status check_group_table(const Snapshot& snapshot);

}  // namespace lanternwick
