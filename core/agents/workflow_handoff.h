// Handing a Project Brindlepost workflow to another account or agent: the checks a workflow
// record must pass before the vault is asked (open, with a checkpoint, no hand-off waiting, its
// declared keys in the vault, a target the vault can name, an executor with a provider, not the
// same account again, a folder inside one of its checkouts), and the one vault call that offers
// the workflow to the new executor. The application keeps no record of an offer: the vault does,
// and the new session accepts it itself.
// Thread-safety: no shared state; any thread. The checks only read their arguments (and resolve
// checkout paths); `hand_off_workflow` blocks for up to a minute, so callers on the asynchronous
// runtime run it through the blocking bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/brindlepost_workflows.h"
#include "core/records/account_records.h"

namespace lanternwick {

namespace handoff_message {
inline constexpr char kClosed[] = "The workflow is closed; there is nothing to continue.";
inline constexpr char kNoCheckpoint[] = "The workflow has no checkpoint yet; its executor writes one after every step.";
inline constexpr char kPending[] = "A handoff is already waiting for this workflow; let it be accepted or lapse first.";
inline constexpr char kKeysMissing[] = "Every key the workflow declares must be in the Brindlepost vault first: ";
inline constexpr char kDisabled[] = "Enable the account before continuing a workflow.";
inline constexpr char kUnnameable[] = "This account's id cannot be named in a handoff.";
inline constexpr char kNoExecutor[] =
    "The workflow names no executor provider, so Lanternwick cannot tell which account fits.";
inline constexpr char kSameAccount[] = "This account already executes the workflow; choose another account.";
inline constexpr char kOutsideCheckouts[] =
    "This folder is not one of the workflow's checkouts; choose the repository the workflow works in.";
}  // namespace handoff_message

// "handoff:" and 16 of "0-9a-f": 24 bytes.
bool is_handoff_id(std::string_view text);

// The executor of a workflow record: its lease's "executor" when that is an object with a
// "provider", else its checkpoint's "executor" whatever it holds, else null.
json::Value workflow_executor(const json::Value& workflow);

struct WorkflowHandoffCheck {
  std::string workflow_id;
  std::string to_provider;                   // passed to the vault with "--to-provider"
  std::optional<std::string> from_provider;  // the executor's provider when the family changes
  friend bool operator==(const WorkflowHandoffCheck&, const WorkflowHandoffCheck&) = default;
};

// `target_provider` is "hermes", "opencode", "kimi", "claude-code" or "codex"; `folder` is
// canonical. The first refusal of the checks, in their order, or the providers of the hand-off.
Result<WorkflowHandoffCheck> check_workflow_handoff(const json::Value& record, std::string_view workflow_id,
                                                    std::string_view target_provider, std::string_view target,
                                                    bool enabled, const std::filesystem::path& folder);

// The same checks for a stored account: "claude-code" for a Claude account, "codex" otherwise,
// the account's id and its enabled flag.
Result<WorkflowHandoffCheck> check_workflow_handoff_for(const json::Value& record, std::string_view workflow_id,
                                                        const Account& account, const std::filesystem::path& folder);

// Whether `folder` lies inside `checkout` by their components; a checkout component that reads
// "[redacted]" matches any one folder component.
bool folder_in_checkout(const std::filesystem::path& folder, const std::filesystem::path& checkout);

struct WorkflowHandoff {
  std::string handoff_id;
  std::string offered_until;  // the vault's word, not parsed
};

// Asks the vault ("full workflow handoff <id> --to-provider P --to-account R --reason limit",
// R the account reference of `target`) to offer the workflow. The runner's failures as they are;
// kHandoffRefused with the reason for another exit status; kUnreadable for a first line that is
// not "handoff <id> offered until <time> ..."; an offer whose line says a declared key is "not
// in the vault" is reported as lapsing.
Result<WorkflowHandoff> hand_off_workflow(const std::string& program, const WorkflowHandoffCheck& check,
                                          std::string_view target,
                                          std::chrono::seconds timeout = std::chrono::seconds(60),
                                          std::chrono::milliseconds release_after_kill = kToolPipeRelease);

// What `hand_off_workflow` makes of the program's output.
Result<WorkflowHandoff> read_handoff_offer(const ToolOutput& output);

}  // namespace lanternwick
