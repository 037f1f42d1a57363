// The pass's usage work from the due list to the rotation: the usage of at most four due
// accounts (each learning its identity and profile first), in list order (outside the "timer" mode only as fast as each provider's pacing
// allows; an account of a paced provider waits for the next pass), one check after another; the
// renewal of Claude Code's own sign-in when a "claude_cli" policy is enabled; the inputs of the
// rotation (Claude Code's own sign-in, read only for such a policy and with native access, and
// the accounts whose sign-in a provider refused). Then, outside the "timer" mode, a group over
// its threshold with no account fresh enough to rotate to has the account most worth checking
// read at once (one per provider, two per pass at most, a provider at most once a minute),
// logging "usage_confirm" {provider, outcome}.
// Steps of the monitor pass; store and sign-in reads through the blocking bridge.
#pragma once

#include <string>

#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr size_t kChecksPerPass = 4;
inline constexpr size_t kConfirmationsPerPass = 2;

Task<bool> run_usage_checks(PassContext& pass);
Task<bool> confirm_rotation_candidates(PassContext& pass);

}  // namespace lanternwick
