// Ending a dispatched session that runs on this computer, named by its launch folder's
// ".session-pid": SIGTERM, a round of polls, SIGKILL, another round. The process is held by a
// handle opened before the marker's start-time rule is applied, so a pid reused by another
// process meanwhile is never signalled: the signals go through the handle, and the process group
// (or, for a process that leads none, its direct children) gets them only while the handle shows
// the leader alive. Nothing is recorded here; the caller decides what the stop writes.
// Thread-safety: no state; any thread. A stop sleeps for up to two rounds, so it runs on a
// blocking thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/programs/remote_command.h"
#include "base/result.h"
#include "platform/child_processes.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kDidNotStop[] = "The dispatched session did not stop. End its process by hand, then stop it again.";
inline constexpr char kRemoteNoAnswer[] = "The other machine did not answer. Its session may still run.";
}  // namespace dispatch_message

// Sends `signal` to the process the handle holds and, while it lives, to the group it leads or
// else to its direct children. False when the process has ended.
bool signal_process_tree(const UniqueFd& handle, int32_t pid, platform::ProcessSignal signal);

struct StopRounds {
  std::chrono::milliseconds round = std::chrono::seconds(5);  // after each signal
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
};

// Ok once the folder's session is not alive (also when it was not alive at the start, or its
// marker names a reused pid: nothing is signalled then). The marker's own reading error at the
// start as it is; kDidNotStop when the marker changed under the stop or the session outlived
// both rounds.
Status end_local_session(const std::filesystem::path& launch_folder, const Clock& clock = system_clock(),
                         const StopRounds& rounds = {});

}  // namespace lanternwick

namespace lanternwick {

// The script that ends the run of `launch_id` on another machine: with no "pid" file in its run
// folder ($HOME/.orvane-dispatch/ID there) it prints "none"; else it leaves the marker "stopped",
// sends SIGTERM to the run's process group (or the pid alone), waits up to five seconds, sends
// SIGKILL to the group and prints "stopped".
std::string remote_stop_script(std::string_view launch_id);

// Ends the run of `launch_id` on `target` over ssh (batch mode, under `runner`'s limit): true
// when that machine had its pid file and signalled it, false when it had none. A machine name
// ssh could not take or a launch id that is not 1 to 64 letters, digits or hyphens (both checked
// before anything runs), and any failure or answer without either word, give kRemoteNoAnswer.
Result<bool> stop_remote_session(const std::string& target, std::string_view launch_id, const SshRunner& runner);

}  // namespace lanternwick
