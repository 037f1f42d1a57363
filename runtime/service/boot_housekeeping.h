// The chores a persistent start runs beside the boot, on the blocking pool and unawaited, each
// reporting what it did in one event and none failing the service: the first placement of the
// accounts living elsewhere into their machines' groups, the one-time split of the agent tool's
// own secrets out of the stored Claude sign-ins, the removal of finished Kimi Code sign-in folders,
// the removal of abandoned sign-in folders under "logins" and that of the temporary files of
// writes cut short.
// Thread-safety: blocking; runs on a thread of its own while the service answers requests.
#pragma once

#include "runtime/state/runtime_state.h"

namespace lanternwick {

void boot_state_housekeeping(RuntimeState& runtime);

}  // namespace lanternwick
