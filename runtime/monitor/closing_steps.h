// The pass's own upkeep that writes files, each only when something is due: the automatic backup
// (its own schedule; never forced here), and at the end of the pass the store changes whose
// saving was deferred (saved once the oldest is 900 seconds old), the proxy's request tallies
// folded into the statistics (saved when they changed and 900 seconds passed since their last
// save) and the proxy's ceiling notices taken, so that the next hits find room.
// Steps of the monitor pass; file work through the blocking bridge.
#pragma once

#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr int64_t kDeferredSaveAge = 900;

Task<bool> run_backup_job(PassContext& pass);
Task<bool> close_pass(PassContext& pass);

}  // namespace lanternwick
