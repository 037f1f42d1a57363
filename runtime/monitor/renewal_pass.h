// The monitor's own sign-in step. `renew_sign_ins` looks after the agents' own sign-ins: it
// renews a live sign-in of a saved account that Claude Code left expired for 300 s or more (or
// writes in a sign-in another refresh already renewed from the same token), stores the renewal
// for the saved accounts that held the spent token, and takes over into the saved accounts what
// Claude Code and Codex renewed by themselves (`renew_live_sign_in` alone is the engine's renewal
// of Claude Code's sign-in). The file is
// read under the Claude account lock before the refresh and read again under it just before the
// write, which happens only while the file still holds the tokens that were refreshed, and always
// atomically (temporary file, sync, rename; owner-only). Whose sign-in Claude Code holds is
// learned by the pass itself (`learn_live_identity`) before this step.
// Runs on the monitor's task; store, file and lock work goes through the blocking bridge.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "async/async_runtime.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr int64_t kLiveAbandonedAfter = 300;

// What the live renewal did.
enum class LiveOutcome { nothing = 0, written = 1, refused = 3, failed = 4 };

// Takes over into the saved accounts the agents' own sign-ins that the agents renewed by
// themselves: for each of Claude Code and Codex, a saved OAuth account that its own sign-in's
// identity names in the account's group gets the own credential when the refresh tokens differ
// and the own one expires no earlier (for Claude Code only once the live refresh token is known to
// belong to that identity). Gives the accounts taken over. Blocking; call it inside the step lock.
std::vector<std::string> sync_own_sign_ins(const RenewalServices& services);

Task<LiveOutcome> renew_live_sign_in(const RenewalServices& services, StepLock& gate);
Task<void> renew_sign_ins(const RenewalServices& services, StepLock& gate, bool has_claude_oauth);

}  // namespace lanternwick
