// Running a tool command for its answer: the command starts in a process group of its own with
// standard input on the null device and its output in a pipe (its standard error in a second pipe
// when asked, else on the null device); a reader thread per pipe drains it up to a cap while the
// caller polls the child under a time limit. At the limit the group and the child are killed, and
// the child is always reaped and every reader joined before the run returns. A descendant that
// left the group may hold a pipe open past the kill; a run with `release_after_kill` closes its
// readers' ends that long after the kill, so it returns all the same.
// Thread-safety: no shared state; any thread may call. A run blocks its thread for up to its
// limit, so asynchronous callers run it through the blocking bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternwick::platform {

// Reads `pipe` until its end or until `cap` bytes are in hand, then closes it. A read error ends
// the reading early and is not reported; an invalid descriptor gives no bytes. Output past the cap
// stays unread, so a command still writing gets a broken pipe; with `drain`, the reading goes on
// to the end and what comes past the cap is read and dropped.
std::string read_output_capped(UniqueFd pipe, size_t cap, bool drain = false);

// Starts a thread that runs `body`, throwing std::system_error when the system refuses one, as
// std::thread's constructor does.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

struct CappedCommand {
  std::vector<std::string> argv;                // argv[0]: a path, or a name looked up in PATH
  std::optional<std::vector<std::string>> env;  // none: this process's environment
  bool capture_errors = false;                  // standard error into `CappedRun::errors`
  // After a kill of the group, how long the readers still wait for the pipes' ends; none: until
  // every holder of a pipe has closed it.
  std::optional<std::chrono::milliseconds> release_after_kill;
  ThreadStart start_reader;  // how the reader threads start; none: std::thread
  // Each pipe read to its end, keeping only the cap, so a command that says more than the cap
  // runs on until it ends or the limit strikes; otherwise the pipe closes at the cap.
  bool drain = false;
};

struct CappedRun {
  bool started = false;  // the program ran (a missing or unrunnable program is not started)
  // The exit status of a command that ended on its own, -1 when a signal ended it; none when it
  // could not be started or waited for, or was killed at the limit.
  std::optional<int> exit_status;
  bool killed_at_limit = false;
  std::string output;  // at most the run's cap
  std::string errors;  // at most the run's cap; empty unless captured
};

// Starts the command, checks every 20 milliseconds whether it has ended, and at `limit` sends
// SIGKILL to its group and to it, then waits for it; a child that can no longer be waited for has
// its group killed at once. When the system refuses a reader thread, the group and the child are
// killed and reaped at once and the run has no exit status. Each stream keeps at most
// `output_cap` bytes; a reader that fails (its buffer cannot grow) leaves its stream empty.
CappedRun run_capped(const CappedCommand& command, std::chrono::milliseconds limit, size_t output_cap);
CappedRun run_capped(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t output_cap);

}  // namespace lanternwick::platform
