// Scans of the store that the monitor pass runs to keep rotation ready: the account to check at
// once when a group has no eligible account, and the warm-up of the best rotation candidate of
// every group near its limit. (The groups' missing and stale policies: core/usage/policy_repair.)
// Thread-safety: any thread; each step takes the store's write lock on its own, never two locks
// at once, and copies side tables under their own mutexes first.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

Result<std::optional<std::string>> no_eligible_check_target(AccountStore& store, const RotationPolicy& policy,
                                                            const std::optional<std::string>& current, int64_t now,
                                                            const std::set<std::string>& limited);
// The number of accounts whose next usage check was brought forward.
Result<int> warm_rotation_candidates(AccountStore& store, int64_t now);

}  // namespace lanternwick
