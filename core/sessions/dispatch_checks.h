// The small decisions a dispatch of a board session takes on its way: the folder it may run in,
// whether the workflow's hand-over waits for the chosen agent, the board request, thread and
// project its checkpoint names, the request text, whether the folder's organization group has no
// account of its own, whether an admission refusal is the disk's, and how an account pays. None
// fails: what cannot be read gives the negative answer.
// Thread-safety: no state; any thread. `resolve_dispatch_folder` blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"
#include "core/sessions/dispatch_prompt.h"

namespace lanternwick {

// The working directory's canonical form when it is absolute, an existing folder and not inside
// the data folder.
std::optional<std::filesystem::path> resolve_dispatch_folder(const std::filesystem::path& data_folder,
                                                             std::string_view working_directory);

// The agent family of a provider name: "claude", "anthropic", "claude-code" and "codex",
// "openai"; none for any other.
std::optional<DispatchFamily> provider_family(std::string_view provider);

// The workflow is `workflow_id`, open, and its pending hand-over is `handoff_id`, offered to no
// provider in particular or to one of `family`.
bool handoff_waits_for_agent(const json::Value& workflow, std::string_view workflow_id, std::string_view handoff_id,
                             DispatchFamily family);

// The "ref" of each "/checkpoint/body/artifacts" element of kind "other", in order.
std::vector<std::string> checkpoint_artifact_refs(const json::Value& workflow);

struct BoardRefs {
  std::optional<std::string> request;  // a UUID
  std::optional<std::string> thread;
  std::optional<std::string> project;
  friend bool operator==(const BoardRefs&, const BoardRefs&) = default;
};

// For each of "board-request:", "board-thread:" and "orvane-project:", the first ref with the
// prefix decides: its rest when it qualifies, else none.
BoardRefs board_refs_from_checkpoint(const json::Value& workflow);

// The board request, else "inbox" for an inbox run, else none.
std::optional<std::string> dispatch_request_text(const std::optional<std::string>& request, DispatchReason reason);

// The folder lies in a group that works for an organization, and no enabled account of the
// agent's family serves any of the folder's groups.
bool group_lacks_own_account(const Snapshot& snapshot, std::string_view folder, DispatchFamily family);

// The admission refusal is the disk floor's ("reason" "disk_low").
bool is_disk_low_refusal(const json::Value& refusal);

// 0 for the agents on their own runtimes ("opencode", "hermes"), 1 for an API-key account, 2 for
// every other account or an id the store does not hold.
int paid_account_kind(const std::vector<Account>& accounts, std::string_view account_id);

}  // namespace lanternwick
