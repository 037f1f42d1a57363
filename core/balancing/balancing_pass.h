// Loans of accounts between groups: `run_balancing_pass` applies a list of planned moves in
// order (a lend adds the account to the borrowing group's shared accounts under the seat's
// transfer lease, a return takes it out), keeps the settings' loan records and recent-move
// times, and logs and journals every move with its outcome. Also the loan check that finds the
// recorded loans which no longer hold, and the return move built from one.
// Thread-safety: any thread; the pass blocks on the store, the lease files and the journal. The
// caller owns the settings it passes and saves them when the pass reports a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/balancing/balancing_journal.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

struct BalanceMove {
  std::string action;  // "lend" or "return"
  std::string reason;
  std::string account;
  std::string from, to;
  Provider provider = Provider::claude;
  bool edit = true;  // false: the loan is only forgotten
  std::vector<std::string> relies_on;
  MoveFigures figures;
  std::optional<FeedFigures> feed;  // set on the feed's moves: its loans carry the feed flag
};

// Why a recorded loan no longer holds, and whether returning it changes the store.
struct LoanRefusal {
  std::string word;  // "account_gone", "share_gone", "not_chosen", "group_off", "not_lendable"
  bool edit = false;
};

// Enabled, signed in by subscription and neither elsewhere, assigned nor delegated.
bool account_is_lendable(const Snapshot& snapshot, const Account& account);

// None while the loan holds.
std::optional<LoanRefusal> group_action_refusal(const Snapshot& snapshot, const BalancingSettings& settings,
                                                const std::set<std::string>& taken, const Lend& loan);

BalanceMove make_return_move(const Lend& loan, std::string reason, bool edit, MoveFigures figures);

// Applies `moves` at `now`; true when `settings` differ afterwards. Never fails: problems become
// outcomes ("held", "forgotten", "refused", "failed", "unchanged", "done") and log lines.
bool run_balancing_pass(AccountStore& store, const std::filesystem::path& data_dir, BalancingSettings& settings,
                        const std::vector<BalanceMove>& moves, int64_t now);

}  // namespace lanternwick
