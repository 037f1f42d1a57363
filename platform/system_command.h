// Runs one system command to its end for its exit status alone: the service managers' tools
// (systemctl, launchctl) that the watchdog job is driven through.
// Thread-safety: no state; any thread may call. Blocks for up to the deadline, so asynchronous
// callers run it through the blocking bridge.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lanternwick::platform {

// Starts `program` (an absolute path, or a name looked up in PATH) with `args`, standard input,
// output and error on the null device, and waits for it. True only when it ends normally with
// status 0. One that cannot start, ends by a signal or runs past `deadline` (then killed with
// SIGKILL and reaped) is false.
bool run_system_command(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace lanternwick::platform
