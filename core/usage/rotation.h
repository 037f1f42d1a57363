// Rotation: whether a group's selected account should stay or move, and to which account
// (`rotation_decision`, applied by the monitor), and the request-time rotation and failover of
// the local proxy (`select_account_for_request`, `rotate_for_request`), with the usage measures
// they share (freshness of a reading, weekly headroom, projection to the limit, the 80-percent
// ordering).
// Thread-safety: any thread. The decisions read the `Snapshot` under the store's write lock and
// may read the credential storage while holding it; side tables are copied under their own
// mutexes before the write lock is taken.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/accounts/account_selection.h"
#include "core/store/account_store.h"

namespace lanternwick {

struct RotationDecision {
  std::string reason;
  std::optional<std::string> target;
  bool outside = false;
};

struct UsageReading {
  bool present = false;  // fresh (window state) or confirmed (renewed usage)
  double percent = 0;
};

UsageReading rotation_window_state(const Account& account, int64_t max_age, int64_t now);
UsageReading renewed_usage(const AccountStore& store, const Account& account, int64_t max_age, int64_t now);
double weekly_headroom_rate(const Account& account, int64_t now);
bool usage_runs_out_soon(const Account& account, int64_t now);
// Negative when `a` comes first by the 80-percent rule, positive when `b` does, 0 when tied.
int compare_by_headroom(const Account& a, const Account& b, int64_t now, double percent_a, double percent_b);

Result<RotationDecision> rotation_decision(AccountStore& store, const RotationPolicy& policy,
                                           const std::optional<std::string>& current, int64_t now,
                                           const std::set<std::string>& limited);

// The group's managed policy, or the request-time default (cooldown 0).
Result<RotationPolicy> find_group_rotation_policy(AccountStore& store, Provider provider, const std::string& pool);
std::set<std::string> copy_store_side_table(const AccountStore& store);
std::set<std::string> copy_ended_seats(const AccountStore& store);

Result<std::optional<AccountWithCredential>> select_account_for_request(AccountStore& store, Provider provider,
                                                                        const std::string& pool, bool completions,
                                                                        std::optional<AccountKind> previous_kind,
                                                                        int64_t now);
// `reason` is "failover" (the provider refused for its limit) or "unusable".
Result<std::optional<AccountWithCredential>> rotate_for_request(AccountStore& store, Provider provider,
                                                                const std::string& pool,
                                                                const std::optional<std::string>& away_from,
                                                                bool completions,
                                                                std::optional<AccountKind> previous_kind, int64_t now,
                                                                std::string_view reason);

}  // namespace lanternwick
