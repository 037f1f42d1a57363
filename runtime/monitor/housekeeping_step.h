// The pass's housekeeping: the pruning of old launch records, dispatch homes and archived run
// homes, at most once an hour from the pass's own time, through the bridge.
// Thread-safety: runs on the pass's task; the pruning blocks on the file system in its bridged step.
#pragma once

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

Task<bool> run_housekeeping(PassContext& pass);

}  // namespace lanternwick
