// The monitor pass's coverage update: at most once a minute it finds the groups without an
// account with room (gaps) here and on the other machines that use a group, and the critical or
// tracked groups whose accounts with room run out before any comes back (at risk). It rewrites
// "coverage.json" when that picture changed, records a "no_account" capacity signal and logs
// "coverage" for the gaps the file did not hold, and asks for an early balancing step when a new
// gap here concerns a fed group. It reports no error: failures end the run quietly or are logged.
// Thread-safety: blocking; the monitor calls it through the bridge. The run stamp's
// compare-and-swap keeps two callers from running it in the same minute.
#pragma once

#include <cstdint>

#include <vector>

#include "core/balancing/balancing_settings.h"
#include "core/balancing/coverage_rows.h"
#include "core/records/snapshot.h"
#include "runtime/monitor/demand_figures.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// This computer's coverage rows now: the store copy, the demand and recent use of the request
// statistics, the store's limited accounts, and `settings` with its group lists brought in line
// with the store. Blocking (it folds the proxy's pending tallies in).
std::vector<CoverageRow> coverage_rows_now(RuntimeState& runtime, const Snapshot& snapshot,
                                           const BalancingSettings& settings, int64_t now);

void update_coverage_state(RuntimeState& runtime, int64_t now);

}  // namespace lanternwick
