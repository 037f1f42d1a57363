// Opening a launch script in a new terminal window, and naming the terminal program a running
// session lives in.
// The window runs the launch folder's "attach.command" when the launch can be attached to (its
// script exports a launch id, a data folder lies at or above the script's folder, and the
// `lanternwick` tool is installed): that script starts the tool's `session-open` with the launch
// script as its program. Otherwise the window runs the launch script itself.
// On Linux the terminal is the command in LANTERNWICK_TERMINAL, split on spaces and run without a
// shell ("x-terminal-emulator -e" when unset), given the script as one more argument; a terminal
// that hands its command to a shell (tmux new-window) marks the place with "{script}", which
// stands for the script's path quoted for that shell. The terminal starts in a process group of
// its own and is reaped aside: it may outlive the call by far. A terminal that cannot be started
// is an error, and so is one that fails before the script of a launch being started (its folder
// holds ".launch-pending") has begun, or, for any other script, within a second.
// Thread-safety: no state; any thread. `open_terminal` and `read_launch_identity` block on the
// file system and run through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace terminal_message {
inline constexpr char kCouldNotOpen[] = "Terminal could not open.";
// "Terminal could not open: tmux exited at once with status 1. Check LANTERNWICK_TERMINAL."
inline constexpr char kDiedPrefix[] = "Terminal could not open: ";
inline constexpr char kDiedEnd[] = ". Check LANTERNWICK_TERMINAL.";
}  // namespace terminal_message

struct LaunchIdentity {
  std::filesystem::path data_folder;  // the folder holding "accounts.json"
  std::string launch_id;
};

// The launch a script belongs to: the id of its first well-formed "export LANTERNWICK_LAUNCH_ID='…'"
// line (1 to 64 ASCII letters, digits or '-'; a bad id there ends the search) and the nearest of
// the script's folder and the three above it that holds a regular "accounts.json". None when the
// script cannot be read privately (at most 1 MiB, UTF-8), has no such line, or no folder qualifies.
std::optional<LaunchIdentity> read_launch_identity(const std::filesystem::path& script);

// Opens a window that runs the launch script, through "attach.command" beside it when the launch
// can be attached to (written privately with mode 0700; a failure there falls back to the script
// itself, and the file stays). `env` gives LANTERNWICK_TERMINAL and the PATH the tool is found in.
// kCouldNotOpen when the terminal program cannot be started. When the script's folder holds
// ".launch-pending", waits until the script gives it up, the terminal exits or ten seconds pass;
// a terminal that exits with a failure while the marker stays is the kDiedPrefix error naming
// its program and status. Without the marker it waits for the terminal's exit for a second, and
// a failing exit then is that error too.
Status open_terminal(const std::filesystem::path& script, const platform::EnvLookup& env = platform::process_env);

// The label of the terminal program among a session's ancestors' executable paths (parent first):
// "dashboards", "orca", "terminal", "iterm" or "other", the first whose text any path holds.
std::string terminal_app_names(const std::vector<std::string>& paths);

}  // namespace lanternwick
