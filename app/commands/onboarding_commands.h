// The window's commands of setting Lanternwick up:
// - `onboard`: the onboarding checklist, built from the facts the account service gives (its
//   snapshot, and for a person with organizations the sign-ins, the sessions and the shell hook)
//   and the online account service's connection;
// - `agent_setup`: how coding agents on this computer reach the application: where the
//   command-line tool is (found, beside the application, linked into ~/.local/bin), whether the
//   application runs from a transient place, whether Claude Code and Codex name its MCP server,
//   the commands that register it, a prompt for an agent, and the MCP proof file of the data
//   folder.
// Thread-safety: each runs as a task of its own; they keep nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "app/commands/command_row.h"
#include "platform/user_folders.h"

namespace lanternwick {

std::span<const CommandRow> onboarding_command_rows();

// The `agent_setup` answer without "proved", for the running program `executable`.
json::Value agent_setup_answer(const std::optional<std::filesystem::path>& executable,
                               const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
