// The monitor pass's balancing step: at most every 15 minutes (a minute after a request for an
// early one), it brings the balancing settings' lists in line with the store, takes the demand
// figures of the chosen groups from the request statistics, plans the moves (the seat plan's,
// then the feed's for the accounts the seat plan leaves alone), builds the report,
// and then, under the step lock "balance", applies the moves, saves the settings when they
// changed and keeps settings and report in the runtime state. Settings that an operation changed
// while the step planned are left alone: the step applies nothing then.
// `store_balance_slot` is the request for an early step.
// Thread-safety: one pass at a time (the monitor); the planning runs on the blocking bridge
// without locks, the apply under the step lock.
#pragma once

#include <cstdint>

#include "async/async_runtime.h"
#include "core/balancing/balancing_report.h"
#include "runtime/monitor/demand_figures.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

Task<void> balancing_step(RuntimeState& runtime, int64_t now);

}  // namespace lanternwick
