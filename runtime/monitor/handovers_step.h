// The monitor pass's hand-over step: the fallback walks run with the flag of open hand-overs (the
// switch file of the data folder, or a console that polled the hand-overs less than 120 seconds
// ago) and are awaited, with no program when the key vault's is not found (the walk then finds
// the vault unreadable); then the hand-over folder is swept and the offers nobody took are opened
// in Terminal windows, within 20 seconds, unless a console is watching, the computer has no room,
// or the spend gate refuses a paid one (taken and dropped).
// Thread-safety: runs on the monitor's task.
#pragma once

#include <cstdint>
#include <memory>

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The sweep and the opening of offers at `now`; logs "handover" {"outcome"} per offer it opened or
// dropped, and {"outcome", "count"} for those it held back.
Task<void> open_waiting_handovers(std::shared_ptr<RuntimeState> runtime, int64_t now);

Task<bool> handovers_step(PassContext& pass);

}  // namespace lanternwick
