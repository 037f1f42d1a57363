// The monitor's usage windows step: at most once a minute, works out from the store's readings,
// the limits in force and the ended sign-in list which Claude accounts can take work and from
// when they are free, and publishes it in the runtime state (`RuntimeState::usage_windows`).
// The account of the person's own Claude Code sign-in is looked up only while the limit resume
// found a limited session there in the last 600 s (`own_home_seen_at`).
// Thread-safety: any thread; its store and credential reads run through the blocking bridge.
#pragma once

#include <cstdint>

#include "core/external/external_sign_ins.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// Computes and publishes the usage windows at `now` unless a computation ran less than 60 seconds
// before; a store that cannot be read leaves the published state as it was. `own` reads the
// person's own sign-in (the runtime's when null).
void compute_usage_windows(RuntimeState& runtime, int64_t now, const ExternalSignInServices* own = nullptr);

}  // namespace lanternwick
