// The monitor's rotation step: for every enabled rotation policy it finds the account that now
// serves the policy's provider and group (the group's selected account, or for "claude_cli" the
// saved account Claude Code is signed in to), asks the store's rotation decision, and carries a
// move out under the seat's transfer lease: the group's selection ("managed") or Claude Code's
// own sign-in ("claude_cli"). A failed candidate is left out for 600 s and up to two others are
// tried. Each turn leaves a store event, a "rotation" log entry when its outcome changed, and one
// decision record, published for "decisions" of the monitor status.
// Runs on the monitor's task through the blocking bridge (store, lease file, own sign-in).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "runtime/state/busy_accounts.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr int64_t kRotationFailureHold = 600;

// One pass over the policies at `now`. Claude Code's own sign-in is taken from `own_read` when
// the pass's inputs read it (`own_unreadable` when that read failed), and read through `own`
// otherwise; a "claude_cli" move makes the next such policy read it again. Blocking.
Status rotate_accounts(RuntimeState& runtime, bool native_allowed, const ExternalSignInServices& own,
                       const std::vector<std::string>& usage_state, int64_t now,
                       const std::optional<ExternalSignIn>& own_read = std::nullopt, bool own_unreadable = false);

}  // namespace lanternwick
