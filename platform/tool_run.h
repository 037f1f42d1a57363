// Running a command-line tool for its standard output under a deadline: the tool starts in a
// process group of its own with standard input and standard error on the null device and its
// output in a pipe read up to a cap. A start refused because the program file is busy (being
// replaced) is tried again after 50, 100, 200 and 400 ms. At the deadline the group and the tool
// are killed and reaped. Once the tool has ended, a descendant that still holds the pipe (a
// helper daemon it left behind) gets one grace period before the pipe is closed; what was read is
// kept.
// Thread-safety: no shared state; any thread. A run blocks its thread up to its deadline plus the
// grace period, so asynchronous callers run it through the blocking bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lanternwick::platform {

struct ToolCommand {
  std::vector<std::string> argv;  // argv[0]: the program's path
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

struct ToolRun {
  bool started = false;
  bool killed_at_deadline = false;
  std::optional<int> exit_status;  // of a tool that ended on its own; -1 when a signal ended it
  std::string output;              // at most the cap
};

// `grace_ends_at_deadline`: the grace period also ends at the deadline. The tool's end is looked
// for every `poll_every` once its pipe is closed, and the pipe waited on that long at a time.
ToolRun run_tool(const ToolCommand& command, std::chrono::milliseconds deadline, size_t cap,
                 std::chrono::milliseconds grace = std::chrono::seconds(1), bool grace_ends_at_deadline = false,
                 std::chrono::milliseconds poll_every = std::chrono::milliseconds(50));

}  // namespace lanternwick::platform
