// The variant of a waiting hand-over's launch script that starts its agent with permission
// prompts on: the script's last line (the `exec` of the agent) is rewritten so that Claude Code
// or Codex asks before it acts, and the result is written as "launch-ask.command" beside it.
// Everything before that line stays byte for byte, so the same session starts in the same folder.
// Thread-safety: no state; any thread. `start_handover_launch` blocks on the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

namespace handover_ask_message {
inline constexpr char kOtherAgent[] =
    "Only a Claude Code or Codex hand-over can start with permission prompts on, and this one continues on another "
    "agent. It is still waiting: take it without --ask, or leave it for Terminal.";
inline constexpr char kNotPrepared[] =
    "Lanternwick could not prepare this hand-over's session with permission prompts on. It is still waiting: take "
    "it without --ask, or leave it for Terminal.";
}  // namespace handover_ask_message

// The agent's arguments with every permission choice turned to asking first ("claude-code":
// permission mode "manual"; "codex": approval "on-request"), the default choice put in front when
// the arguments make none.
Result<std::vector<std::string>> ask_permission_arguments(std::string_view agent, const std::vector<std::string>& args);

// Writes "launch-ask.command" (private, 0700) beside `script` and gives its path.
Result<std::filesystem::path> start_handover_launch(const std::filesystem::path& script, std::string_view agent);

}  // namespace lanternwick
