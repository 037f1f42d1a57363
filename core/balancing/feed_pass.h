// One pass of the feed: it lends the person's own subscription accounts (those of "default", and
// accounts it parked there) to the fed, critical and tracked groups whose accounts with room run
// out, moves accounts between those groups by layer, priority, pace and runway, parks accounts
// spent for their group in "default", and takes back the loans no longer needed. It only plans:
// the balancing step carries the moves out after the seat plan's, records the loans and journals
// them. Everything it remembers lives in the settings' loans and move times.
//
//   std::vector<BalanceMove> moves = run_feed_pass(context, moved_by_seat_plan);
//
// Thread-safety: a pure function over the caller's copies; it takes no lock and touches no file.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/balancing/balancing_pass.h"
#include "core/balancing/feed_checks.h"

namespace lanternwick {

// The moves in the order the pass makes them; every account is the subject of at most one, and
// none of an account in `moved_elsewhere` (the accounts the seat plan of the same stage moves).
std::vector<BalanceMove> run_feed_pass(const FeedContext& context, const std::set<std::string>& moved_elsewhere);

}  // namespace lanternwick
