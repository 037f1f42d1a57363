// Taking a waiting hand-over offer for a console: an offer whose work spends tokens first passes
// the subscriptions-only rule and, under the paid-start lock (waited for at most ten seconds), the
// hand-over gate; then the one take that creates the ".taken" marker wins it. With `ask`, a
// Claude Code or Codex offer gets a second script that starts its agent with permission prompts
// on, kept only when the take succeeds, and its launch is marked as asking.
// Runs on the caller's loop; file and store work goes through the blocking bridge; the lock is
// held only from the gate to the take.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/spend_verdict.h"
#include "core/records/snapshot.h"
#include "core/sessions/handover_records.h"
#include "core/store/account_store.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kPaidStartBusy[] =
    "Another paid start is being decided. The hand-over is still waiting: take it again in a moment.";

// How an offer's session spends: its recorded route ("openrouter" an agent of its own,
// "api_key_account" a key), Hermes and OpenCode an agent, Kimi Code nothing; without a snapshot,
// or for an account the store does not know, a key; an API-key account a key; an offer without
// an account by its folder's group (a key unless that group has subscriptions of the agent's
// provider only); else nothing.
std::optional<PaidKind> offer_paid_kind(const Snapshot* snapshot, const HandoverOffer& offer);

// What an offer tells the hand-over gate: its folder, its workflow and the OpenRouter key slot it
// was made with (none when it recorded none).
HandoverSpend offer_spend(const HandoverOffer& offer);

// `lock` once this caller's turn in its queue comes, or none when `limit` passes first.
Task<std::optional<AsyncMutex::Guard>> lock_within(AsyncMutex& lock, std::chrono::steady_clock::duration limit);

// The taken offer, or the refusal of the rule, the lock or the gate, or the take's own message.
Task<Result<HandoverOffer>> handover_take_job(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, std::string id,
                                              TaskContext context);

// {"handover": the offer, "script": its script} or, with `ask`, {"handover", "permissions": "ask",
// "script": the prepared script}.
Task<Result<json::Value>> handover_take_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                            std::shared_ptr<RuntimeState> runtime, op::HandoverTake request,
                                            TaskContext context);

}  // namespace lanternwick
