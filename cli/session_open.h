// `lanternwick --data-dir D session-open --launch-id L --program P`, which a launch's attach
// script runs: it checks the launch id and the program, starts the session's host when L has no
// live host yet, then attaches this terminal to the session as a viewer (raw mode, the window's
// size and its changes). At a terminal the viewer first says, on standard error, how to leave the
// session running (close the window, or end this viewer by its pid from another terminal). Closing the window (SIGHUP), SIGTERM or SIGINT detaches and leaves the
// session running; the session's end ends the viewer with the session's exit code.
// `lanternwick --data-dir D attach L`, which a session row's attach script runs, is the same
// viewer on a launch that is hosted already; it never starts a host.
// Thread-safety: called once, from the tool's main thread; it blocks until detached or ended.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lanternwick {

namespace session_open_message {
inline constexpr char kBadLaunchId[] = "The launch id must be 1 to 64 letters, digits or hyphens.";
inline constexpr char kProgramNotAbsolute[] = "The program must be given as an absolute path.";
inline constexpr char kProgramNotFile[] = "The program is not a regular file. Check the attach script's --program.";
inline constexpr char kNoTool[] = "The tool's own path could not be read, so no session host can start.";
inline constexpr char kLost[] = "The session host closed the connection.";
}  // namespace session_open_message

// The exit status for the tool: the session's exit code when it ended while attached (1 when it
// gave none), 0 after a detach.
Result<int> open_session(const std::filesystem::path& data_folder, const std::string& launch_id,
                         const std::string& program);

// The viewer of `attach`: the exit status as above, or the channel's "No session with this launch
// id is open here." when L has no live host.
Result<int> attach_session(const std::filesystem::path& data_folder, const std::string& launch_id);

}  // namespace lanternwick
