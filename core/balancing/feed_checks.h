// The checks the feed shares between its pass and the operations that steer and show it: the
// inputs of one pass (`FeedContext`), a group's membership of the feed and its serving order,
// whether an account may be lent, the room state of an account for a group with the order in
// which candidates are picked, the usable accounts of a group, whether a loan the feed made still
// holds, and the return move of one that does not.
// Thread-safety: pure functions over the caller's copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_report.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

using GroupProvider = std::pair<std::string, Provider>;
using GroupAccount = std::pair<std::string, std::string>;  // (group id, account id)

// What the monitor's statistics and forecast tell the feed beyond the demand figures.
struct FeedForecast {
  bool idle_known = false;               // the statistics reach back a week, so a group may count as idle
  std::set<GroupProvider> recent;        // refusals in the last quarter hour: recent use
  std::set<GroupProvider> not_idle;      // requests in the last day
  std::set<GroupAccount> kept;           // requests in the last half hour: the account stays in that group
  std::set<std::string> idle_accounts;   // accounts whose limit state is "idle"
  std::map<std::string, int64_t> ready_lasts_until;  // when a group's ready accounts run dry
};

// The accounts the person's own Claude Code and Codex use now, those that need a new sign-in and
// those the store holds at a limit.
struct FeedAccountSets {
  std::set<std::string> current, sign_in, limited;
};

// The inputs of one feed pass; the referenced values outlive it.
struct FeedContext {
  const Snapshot& snapshot;
  const GroupFiguresMap& demand;
  const FeedForecast& forecast;
  const FeedAccountSets& sets;
  const BalancingSettings& settings;
  int64_t now = 0;
  int64_t lookahead = 0;  // seconds
};

// The stored look-ahead in seconds: 30 minutes unset, at most 720 minutes.
int64_t feed_lookahead_seconds(const BalancingSettings& settings);
// A context with the settings' look-ahead.
FeedContext feed_context(const Snapshot& snapshot, const GroupFiguresMap& demand, const FeedForecast& forecast,
                         const FeedAccountSets& sets, const BalancingSettings& settings, int64_t now);
// A context without the monitor's figures, for the operations that show and steer the feed.
FeedContext bare_feed_context(const Snapshot& snapshot, const BalancingSettings& settings, int64_t now);

// The group's `fed` entry, else priority 0 for a critical or tracked group, else none ("default"
// is never fed).
std::optional<Fed> fed_entry(const BalancingSettings& settings, std::string_view pool);

// By layer (critical, tracked, plain), then priority, then group id; stable.
void sort_fed_groups(std::vector<Fed>& fed, const BalancingSettings& settings);
// The fed entries, then the critical and tracked groups without one (priority 0), kept only for
// existing groups that are neither pay-per-token nor off, in serving order.
std::vector<Fed> fed_groups_in_order(const Snapshot& snapshot, const BalancingSettings& settings);

// Eligible (enabled, a sign-in, not elsewhere, given or delegated), not signed in to by the
// person's own tools (`current`) and not on the never-moved list.
bool account_lendable(const Snapshot& snapshot, const BalancingSettings& settings,
                      const std::set<std::string>& current, const Account& account);

struct RoomState {
  enum class Kind { room, back, spent };
  Kind kind = Kind::spent;
  double used_percent = 0;  // with room
  int64_t back_at = 0;      // when back: the reset of the windows that hold it
};

// Room now (fresh figures; figures up to an hour old for an account no recent use keeps in
// `group`), back when the windows that hold it reset within the look-ahead, else spent. An
// account that needs a new sign-in is spent.
RoomState room_state(const FeedContext& c, const Account& account, std::string_view group);
// Whether `a` is picked before `b`: room before back; with room by the 80-percent rule and the
// weekly headroom; back by the earlier reset; then the smaller id.
bool candidate_before(const FeedContext& c, const Account& a, const RoomState& ra, const Account& b,
                      const RoomState& rb);

// Recent use of the provider in the group: requests in six hours, or refusals lately.
bool group_recent_use(const FeedContext& c, std::string_view group, Provider provider);
// The group's hourly pace of use of the provider over the past week; 0 without figures.
double group_pace(const FeedContext& c, std::string_view group, Provider provider);
// An account of the group has the provider, the feed lent it one, or it uses the provider.
bool group_uses_provider(const FeedContext& c, std::string_view group, Provider provider);
// Only a plain group without any sign of use, and only once the statistics reach back a week.
bool group_is_idle(const FeedContext& c, std::string_view group, Provider provider);
// The accounts that may serve the group with the provider, eligible, not taken from it and not
// spent for it.
uint64_t usable_account_count(const FeedContext& c, std::string_view group, Provider provider,
                              const std::set<GroupAccount>& taken);
// Spent for the group, not waiting for a sign-in, and limited or at the group's threshold.
bool account_spent_for_group(const FeedContext& c, const Account& account, std::string_view group);

// None while the loan holds; else the first failing word: "account_gone" and "share_gone" (only
// forgotten), "feed_off", "group_off", "not_lendable".
std::optional<LoanRefusal> check_feed_loan(const Snapshot& snapshot, const BalancingSettings& settings,
                                           const std::set<std::string>& current, const Lend& loan);

// The return of a loan, with the feed's figures at zero.
BalanceMove feed_return_move(const Lend& loan, std::string reason, bool apply);

}  // namespace lanternwick
