// The checks of a workflow's continuation on another target before anything is started: the
// target's agent may take over work, the workflow id has its form and the folder exists (giving
// its canonical path); a token-spending target is refused in a subscriptions-only group; and the
// target chosen when the person names none (the default agent, or for Claude Code and Codex the
// account the workflow and folder call for).
// Thread-safety: any thread; each reads the store, the agent settings or the key vault, so they
// block and run through the blocking bridge. None writes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace continue_message {
inline constexpr char kNoDefaultAgent[] =
    "Name the account or agent to continue on (--account), or choose a default agent on the Agents page.";
inline constexpr char kChooseFolder[] = "Choose an existing project directory.";
}  // namespace continue_message

// The agent behind a target: "opencode" and "hermes" themselves, "kimi-code" for a Kimi Code
// account, "claude-code" or "codex" for a stored account; none for anything else.
Result<std::optional<std::string>> continue_target_agent(const AccountStore& store, const std::string& target);

// The target's agent must not be switched off, the workflow id must have the workflow form and
// the folder must exist; the canonical folder.
Result<std::filesystem::path> continue_with_agent(const AccountStore& store, const std::filesystem::path& data_dir,
                                                  std::string_view workflow_id, const std::string& target,
                                                  std::string_view working_directory);

// "opencode", "hermes" and API-key accounts spend tokens: such a target is refused (with the
// subscriptions-only sentence) when the folder's group runs on subscriptions only.
Status continue_route_check(const AccountStore& store, const std::string& target, std::string_view folder);

// The target when none is named: the default agent's name for Hermes and OpenCode; for another
// default agent that passes its checks, the account `choose_workflow_account` picks for the
// workflow's executor and the canonical folder at `now`.
Result<std::string> choose_continue_target(const std::filesystem::path& data_dir, RuntimeState& runtime,
                                           std::string_view workflow_id, std::string_view working_directory,
                                           int64_t now);

}  // namespace lanternwick
