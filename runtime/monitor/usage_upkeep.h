// The pass's usage upkeep before any check: the recently held accounts and the accounts whose
// sign-in a provider refused are published beside the store, the groups are rotated after fresh
// usage at most every 50 seconds (never in the "on_demand" mode), the pass takes its copy of the
// store (none: the pass ends), the usage gate forgets accounts that are gone, and the due list is
// built. Nothing is written unless something changed (a hold that went).
// Steps of the monitor pass; run on the monitor's task, file work through the blocking bridge.
#pragma once

#include "runtime/monitor/pass_context.h"

namespace lanternwick {

Task<bool> keep_usage_gate(PassContext& pass);
Task<bool> take_pass_snapshot(PassContext& pass);
Task<bool> build_usage_due_list(PassContext& pass);

}  // namespace lanternwick
