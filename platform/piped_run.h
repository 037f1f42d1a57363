// Running a program that talks over its three standard streams, such as the `ssh` client: the
// program starts in a process group of its own with all three streams on pipes; the calling thread
// writes the given input, reads both outputs (keeping each up to its cap and reading the rest away,
// so the program never blocks on a full pipe) and watches for the program's end, all in one poll
// loop under one deadline that also bounds the input write. At the deadline the whole group is
// killed (a helper the program started, such as an ssh proxy command, would otherwise keep the
// pipes open) and the program is reaped before the run returns.
// Thread-safety: no shared state; any thread may call. A run blocks its thread for up to its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lanternwick::platform {

struct PipedCommand {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  std::optional<std::string> input;  // none: standard input is closed at once
  size_t output_cap = 0;
  size_t errors_cap = 0;
};

struct PipedRun {
  enum class End { not_started, wait_failed, timed_out, exited };
  End end = End::not_started;
  int exit_status = -1;  // with `exited`: the code, -1 when a signal ended it
  std::string output;    // at most `output_cap` bytes
  std::string errors;    // at most `errors_cap` bytes
};

// Runs the command under `limit`, counted from its start. Each output is read until both the
// program has ended and the stream reached its end; streams a leftover descendant keeps open are
// given up at the deadline.
PipedRun run_piped(const PipedCommand& command, std::chrono::milliseconds limit);

}  // namespace lanternwick::platform
