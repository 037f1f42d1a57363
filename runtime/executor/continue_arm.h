// The `continue` operation: a Project Brindlepost workflow moves to another account or agent. The
// arm settles the target (named, or chosen for the default agent), checks the agent and the
// folder, refuses a spending target in a subscriptions-only group, passes the spend gate for a
// paid one, finds the vault, reads the workflow and runs the hand-off checks, asks the vault to
// offer the workflow to the new executor, and starts the new session (Hermes or OpenCode on the
// OpenRouter key, a Kimi Code account, or a Claude Code or Codex account) in a terminal or in
// place. The new session accepts the offer itself; a launch that fails after the offer leaves it
// to lapse and says so.
// Runs on the caller's loop; every file, program and store step goes through the blocking bridge
// with `context`; it suspends for the spend gate and the renewals, holding no lock of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace continue_arm_message {
inline constexpr char kOwnSessions[] =
    "Hermes and Kimi Code continue in their own sessions; --mode managed is for Claude Code and Codex.";
inline constexpr char kAccountNotFound[] = "Account not found.";
inline constexpr char kInPlaceOnly[] = "Launching in place runs on macOS and Linux for now.";
}  // namespace continue_arm_message

Task<Result<json::Value>> continue_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                       std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                       op::Continue request, TaskContext context);

}  // namespace lanternwick
