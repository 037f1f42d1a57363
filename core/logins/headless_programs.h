// The provider programs that run a sign-in without Terminal: the process-wide table of those
// still followed (sign-in folder to the writing end of the program's standard input and its
// process id), the start of one in its own process group with a watcher thread
// ("lanternwick-headless-login") that records its success in ".completed", the code written to
// its standard input, and its stop.
// A program's entry exists exactly while it has not been reaped: the watcher waits for the end
// without reaping, then removes the entry and reaps under the table's lock, so a signal sent under
// that lock never reaches a process that took over the id.
// Thread-safety: any thread. The table's lock is a leaf: held for a lookup, a code write of at
// most 513 bytes to a non-blocking pipe, or a signal; never across a wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace lanternwick {

struct HeadlessProgram {
  std::filesystem::path folder;     // the sign-in folder, the program's working folder
  std::vector<std::string> argv;    // argv[0]: the program's path
  std::vector<std::string> env;     // its whole environment
  int log_fd = -1;                  // standard output and error; the caller keeps and closes it
};

// Starts the program, records it and starts its watcher. Fails with "Sign-in could not start.".
Status start_headless_program(const HeadlessProgram& program);

// True while the folder's program is followed.
bool headless_process_running(const std::filesystem::path& folder);

// Writes the code and a newline to the program's standard input. False when no program of the
// folder waits with its input open, or the write fails (the program closed its input or ended).
bool write_headless_code(const std::filesystem::path& folder, const std::string& code);

// Closes the program's input and sends SIGTERM to its group; after `grace` with the program still
// followed, SIGKILL. True when the folder had a program.
bool stop_headless_program(const std::filesystem::path& folder,
                           std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace lanternwick
