// The account a workflow's session takes over on when nobody names one: the account the workflow
// runs on now (its executor's "accountRef") or the accounts its tool is signed in to (its
// executor's "provider") are passed over, with every limited account and every OAuth account
// whose fresh reading reached its pool's rotation line, and the fallback's route planner names the
// best account left for the agent.
// Thread-safety: any thread; reads the store, the runtime state's limit tables and (for a
// "provider" executor) the current sign-ins, so it blocks and runs on the blocking bridge. It
// writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/workflow_handoff.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace workflow_account_message {
inline constexpr char kNoAccount[] =
    "The default agent has no account that can take this workflow now. Name one with --account, or choose "
    "another default agent.";
}  // namespace workflow_account_message

// The pool's rotation line: threshold minus hysteresis of its managed policy (90 - 10 without
// one), kept within 1 to 100.
double pool_rotation_line(const Snapshot& snapshot, Provider provider, std::string_view pool);

// True for an OAuth account whose reading is at most 300 s old (and not from the future) and whose
// used share (its largest window other than "feature_" ones, or the overall figure without
// windows) reaches the pool's rotation line.
bool near_rotation_line(const Snapshot& snapshot, const Account& account, int64_t now);

// The ids of the accounts, then of the Kimi Code accounts, in store order, that `ref` names: by
// the id itself, by the short form a dispatch's prompt gives an account, or by the reference a
// hand-off sends.
std::vector<std::string> match_account_ref(const Snapshot& snapshot, std::string_view ref);

// `agent` is "claude-code" or "codex"; `folder` the run's absolute folder. The chosen account's id,
// or the person's refusal (the store's or the sign-ins' own text, else kNoAccount).
Result<std::string> choose_workflow_account(RuntimeState& runtime, std::string_view agent, const json::Value& executor,
                                            std::string_view folder, int64_t now);

}  // namespace lanternwick
