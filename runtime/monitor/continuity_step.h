// The monitor pass's continuity step: at most once a minute, and only while something waits at a
// limit, continuity still holds a loan, a pool wait, an open hold or an owner task, or the scout
// is due, it gathers the pass's inputs (limit waits, fresh usage windows, balancing settings, the
// Claude accounts in use, the protected registry, the duty journal's resumes; for the scout the
// usage forecast, "continuity-plan.json" and today's token-spending requests), runs the
// continuity pass under the step lock "continuity", saves "continuity.json" when something that matters changed, keeps the
// state in the runtime for the next pass and logs what was decided.
// A "continuity.json" that exists but does not load is moved aside before the first save, so
// that the loans it may hold are not overwritten ("continuity" {"state":"unreadable"}).
// Thread-safety: one pass at a time (the monitor); file and store work on the blocking bridge.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include "async/async_runtime.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

Task<void> continuity_step(RuntimeState& runtime, int64_t now);

// The text entries of "account_ids" under each named tool ("claude", "codex") of the
// `current_accounts` answer: the accounts the agents' own tools are signed in to now. Blocks.
std::set<std::string> signed_in_account_ids(RuntimeState& runtime, std::initializer_list<const char*> tools);

}  // namespace lanternwick
