// The checks the feed shares between its pass and the operations that steer it: a group's
// membership of the feed, whether an account may be lent, whether a loan the feed made still
// holds, and the return move of one that does not.
// Thread-safety: pure functions over the caller's copies.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// The group's `fed` entry, else priority 0 for a critical or tracked group, else none ("default"
// is never fed).
std::optional<Fed> fed_entry(const BalancingSettings& settings, std::string_view pool);

// Eligible (enabled, a sign-in, not elsewhere, given or delegated), not signed in to by the
// person's own tools (`current`) and not on the never-moved list.
bool account_lendable(const Snapshot& snapshot, const BalancingSettings& settings,
                      const std::set<std::string>& current, const Account& account);

// None while the loan holds; else the first failing word: "account_gone" and "share_gone" (only
// forgotten), "feed_off", "group_off", "not_lendable".
std::optional<LoanRefusal> check_feed_loan(const Snapshot& snapshot, const BalancingSettings& settings,
                                           const std::set<std::string>& current, const Lend& loan);

// The return of a loan, with the feed's figures at zero.
BalanceMove feed_return_move(const Lend& loan, std::string reason, bool apply);

}  // namespace lanternwick
