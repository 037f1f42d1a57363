// The `session_attach` and `session_terminal` operations: a terminal window that attaches the
// `lanternwick` tool to a running session as a viewer, or that opens a login shell in a session's
// folder (here, or on another machine through ssh). Both write their script as "launch.command"
// in the data folder's "open" folder (private, mode 0700, replaced on every call) and hand it to
// the terminal opener; neither waits for the window.
// Thread-safety: no state; any thread. Both block on files and on starting the terminal, so the
// executor runs them through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace session_terminal_message {
inline constexpr char kNoTool[] =
    "The lanternwick command was not found next to this app, so the session cannot be opened here. Reinstall "
    "Lanternwick, then retry.";
}  // namespace session_terminal_message

// {"opened": launch id, "target": target or null} once the terminal was asked to run the tool's
// `attach` of the launch. `env` gives the terminal setting and the PATH the tool is found in.
Result<json::Value> session_attach_answer(const std::filesystem::path& data_dir, const std::string& launch_id,
                                          const std::optional<std::string>& target,
                                          const platform::EnvLookup& env = platform::process_env);

// {"opened": folder, "target": target or null} once the terminal was asked to open a shell in the
// folder. Without a target the folder must be a folder of this computer.
Result<json::Value> session_terminal_answer(const std::filesystem::path& data_dir, const std::string& folder,
                                            const std::optional<std::string>& target,
                                            const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
