// What the balancing step and the coverage update both read of the statistics: the demand figures
// of each group and provider and the signs of recent use, and the request for an early balancing
// step. Kept below both steps, which read each other's figures.
// Thread-safety: blocking; called on the monitor's task through the bridge, or on the blocking pool.
#pragma once

#include <cstdint>

#include "core/balancing/balancing_report.h"
#include "core/balancing/coverage_rows.h"
#include "core/records/snapshot.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// Asks for a balancing step at the next pass rather than at its own time.
inline void store_balance_slot(RuntimeState& runtime, int64_t now) { runtime.balancing().request_step(now); }

// The demand figures of every (group, provider) of the statistics' accounts: requests and
// refusals of six hours, refusals of two hours, and the hourly requests of the past week. Folds
// the proxy's pending tallies in first. Blocking.
GroupFiguresMap group_figures(RuntimeState& runtime, const Snapshot& snapshot, int64_t now);

// The statistics' signs of recent use: the (group, account) pairs with requests in the last half
// hour, refusals in the last quarter hour, requests in the last day, and whether the statistics
// reach back a week.
RecentUse recent_use(RuntimeState& runtime, const Snapshot& snapshot, int64_t now);

}  // namespace lanternwick
