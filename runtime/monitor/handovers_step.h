// The monitor pass's hand-over step, as far as this build carries it: when the key vault's program
// is found, the fallback walks run with the flag of open hand-overs (the switch file of the data
// folder, or a console that polled the hand-overs less than 120 seconds ago) and are awaited.
// Thread-safety: runs on the monitor's task.
#pragma once

#include <cstdint>

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

Task<bool> handovers_step(PassContext& pass);

}  // namespace lanternwick
