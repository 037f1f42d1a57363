// Starting a dispatched session: a prompted, unattended agent run with no terminal window and no
// launch script. The agent program runs as a child of this process in a process group of its
// own, with standard input on the null device and its output and errors in the new private log
// "launches/logs/<launch id>.log" of the data folder; its pid in the launch folder's
// ".session-pid" proves the start, and the folder's reservation marker is removed.
// Thread-safety: no state; any thread. Every call blocks on the file system and runs through the
// blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/sessions/launch_environment.h"
#include "platform/child_processes.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kNotStarted[] = "The dispatched session did not start: its program could not be run.";
}  // namespace dispatch_message

struct DispatchedStart {
  std::filesystem::path data_folder;
  std::filesystem::path launch_folder;  // reserved by the caller
  std::string program;
  std::vector<std::string> args;
  LaunchEnvironment env;
  std::filesystem::path work_folder;
  std::string launch_id;  // names the log file
  std::optional<std::vector<std::string>> login_path;  // the person's login-shell PATH, when known
};

struct DispatchedSession {
  int32_t pid = -1;  // leads the session's process group
};

// Starts the program. Its environment is `app_env` ("NAME=value" entries: this process's own)
// without the scrubbed launch variables, then the launch's variables, then PATH set to
// `launch_path_entries` of the program. The log folders' own errors; kNotStarted when the log
// cannot be created new (an earlier start of the same launch id left it) or the program cannot
// be started; the write's error when ".session-pid" cannot be written, after the session's whole
// process group has been killed and its leader reaped.
// The caller owns the child: it must reap it once it ends.
Result<DispatchedSession> start_dispatched_session(
    const DispatchedStart& start, const std::vector<std::string>& app_env = platform::current_environment());

// Writes the pid in decimal, without a line feed, as the folder's private ".session-pid".
Status write_session_pid(const std::filesystem::path& folder, int32_t pid);

}  // namespace lanternwick
