// The `dispatch` operation: a session of the task board started on this computer with no person
// at the keyboard, for one step of a Project Brindlepost workflow. The arm checks the request,
// then the dispatch looks for a live run of the workflow, chooses the agent and finds its program,
// resolves the folder (waking a parked session for an inbox run), reads the workflow from the key
// vault, takes the board request, checks the folder's organization group, settles where it runs
// (while this computer would refuse a board start, the overflow machines that would admit one
// become the candidates of "auto", which takes the one with the most headroom; a run chosen for
// another machine is handed to it over ssh), admits the start
// against this computer's limits (or queues it), chooses the account, passes the paid-start gate
// and the sign-in renewals, starts the agent as a dispatched child with its header, prompt and
// instruction, records the run and starts its exit watch. Every "no" the caller can act on is an
// answer with a reason; only requests that cannot be carried out as received, and failures of
// the store, the account check or the launch, are errors. A start admitted into the board pool
// gives its pending place back however it ends.
// Runs on the caller's loop; every file, program and process step goes through the blocking
// bridge with `context`; it suspends only for the spend gate and the renewals, holding no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/agents/launch_refusals.h"
#include "core/agents/workflow_handoff.h"
#include "core/external/external_sign_ins.h"
#include "core/programs/remote_command.h"
#include "core/store/account_store.h"
#include "platform/process_facts.h"
#include "runtime/operations/operation.h"
#include "runtime/sessions/start_admission.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kQueueWithTarget[] =
    "--queue and --ticket wait in this computer's pool. For another machine use --queue-on-busy with --target.";
inline constexpr char kProfileWithTarget[] =
    "An MCP profile applies to a run on this machine only for now; run without --target.";
inline constexpr char kBadTimeLimit[] = "Give the time limit in whole minutes, from 1 to 1440.";
inline constexpr char kBadHandoff[] = "Give the hand-over's id with --handoff: handoff: and 16 hex digits.";
inline constexpr char kBadRequest[] = "Give the board request's id, a UUID, with --request.";
inline constexpr char kBadDispatchId[] =
    "Give the dispatch id with up to 64 letters, digits, dots, hyphens or underscores.";
inline constexpr char kInboxWithTarget[] =
    "An inbox run reads this machine's board, so it runs here. Leave out --target.";
inline constexpr char kNoBoardRequest[] = "The workflow names no board request. Give its id with --request.";
inline constexpr char kProfileCodex[] =
    "An MCP profile narrows Claude Code runs only for now; run without --mcp-profile for Codex.";
inline constexpr char kTicketGone[] =
    "That ticket holds no place now. Read it with lanternwick capacity queue and start with --ticket once it says "
    "ready.";
inline constexpr char kHomeBusy[] = "Close the existing session before changing its home.";
}  // namespace dispatch_message

// How long the key vault may take: its workflow read, its installation read, and the release of
// its pipes after a kill.
// How other machines are asked, each question under two minutes.
struct DispatchLimits {
  std::chrono::seconds vault_read{60};
  std::chrono::milliseconds pipe_release = kToolPipeRelease;
  SshRunner ssh = ssh_runner(ssh_limit(kSshLongLimit));
  // Whether Claude Code started by this service would refuse a run with full access.
  std::function<bool()> full_access_refused = [] { return claude_refuses_full_access(platform::real_user_id()); };
};

// The arm's own checks, in order (the wait record first, then the MCP profile, the time limit and
// the ids); the wait plan they give.
Result<std::optional<StartRequest>> check_dispatch_request(const op::Dispatch& request);

// The account's launch plan for `mode` and, isolated, its stored credential; the first refusal.
Status check_account_launch_mode(const std::filesystem::path& data_dir, AccountStore& store,
                                 const std::string& account_id, const std::string& mode,
                                 const std::string& folder);

// The checked request's dispatch: the answer, or an error text. REQUIRES: the request passed
// `check_dispatch_request` (giving `wait`).
Task<Result<json::Value>> dispatch_session(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                           std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                           op::Dispatch request, std::optional<StartRequest> wait,
                                           TaskContext context, DispatchLimits limits = {});

// The whole operation: the running service, the checks, the dispatch, and after an answer the
// analytics event "dispatch" {"state","reason","agent_kind","platform"} when analytics is on.
Task<Result<json::Value>> dispatch_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                       std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                       op::Dispatch request, TaskContext context, DispatchLimits limits = {});

}  // namespace lanternwick
