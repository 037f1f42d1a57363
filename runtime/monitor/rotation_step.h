// The pass's rotation step, under the step lock "rotate": every group that holds accounts gets a
// "managed" policy for each of its providers (pools "machine_…" excepted, 256 policies at most)
// and enabled policies whose group is gone are dropped, committed only when that changed
// something ("rotation_defaults" {added} when policies were added, {error: "store"} when the
// store failed); then the automatic rotation runs through the renewal seam, and after the lock
// is released the usage windows are worked out afresh (at most once a minute).
// A step of the monitor pass; store work through the blocking bridge.
#pragma once

#include "runtime/monitor/pass_context.h"

namespace lanternwick {

Task<bool> rotate_groups(PassContext& pass);

// The policy repair alone: the number of policies added, or the store's error.
Result<size_t> add_default_rotation_policies(AccountStore& store);

}  // namespace lanternwick
