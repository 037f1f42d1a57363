// Programs this process starts and follows itself: the provider programs of a sign-in, the login
// shell whose PATH is captured, the terminal that opens a sign-in script. Starting one (argument
// list, environment, working folder, a pipe or a file on each standard stream, a process group of
// its own), waiting for it without reaping it so that its id cannot be reused while a caller may
// still signal it, signalling one process, its group or a process named by a pidfd, and the
// /proc reads that tell what a process runs and which processes it started.
// Also the one process-wide setting that writes to a closed pipe need: SIGPIPE is ignored, so such
// a write fails with EPIPE instead of ending the process.
// Thread-safety: no state but the signal disposition; any thread may call. `wait_child_ended`
// blocks until the child ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

// Ignores SIGPIPE for the whole process. Children started here get the default back.
void ignore_broken_pipes();

// This process's environment now, as "NAME=value" entries.
std::vector<std::string> current_environment();

struct ChildSpawn {
  std::vector<std::string> argv;  // argv[0]: the program's path (or a name looked up in PATH)
  std::optional<std::vector<std::string>> env;  // none: this process's environment
  std::optional<std::string> folder;            // the working folder; none: this process's
  bool stdin_pipe = false;                      // else the null device (see `inherit_streams`)
  bool stdout_pipe = false;                     // else `stdout_fd`, or the null device when -1
  int stdout_fd = -1;
  bool stderr_pipe = false;  // else `stderr_fd`, or the null device when -1
  int stderr_fd = -1;
  // Each stream without a pipe or descriptor of its own is this process's (the null device when
  // this process has it closed), not the null device.
  bool inherit_streams = false;
  bool own_group = true;
  bool new_session = false;  // leads a new session (and so its own group), away from any terminal
};

struct SpawnedChild {
  int32_t pid = -1;
  UniqueFd stdin_writer;   // valid with `stdin_pipe`; non-blocking, so a full pipe fails a write
  UniqueFd stdout_reader;  // valid with `stdout_pipe`
  UniqueFd stderr_reader;  // valid with `stderr_pipe`
};

// Starts the program. Every descriptor this process holds stays out of the child but the three
// standard streams, also one opened without close-on-exec: the child closes every descriptor
// above 2 before the program runs. The child starts with every signal at its default and none
// blocked.
OsResult<SpawnedChild> spawn_child(const ChildSpawn& spawn);

// Runs the program in place of this process (execv), with this process's environment, working
// folder and standard streams; `argv[0]` is the program's absolute path. Every signal this process
// ignores or blocks is set back to its default first (and stays so when the program could not run).
// Returns only when the program could not run.
OsStatus replace_process(const std::vector<std::string>& argv);

// Blocks until the child has ended, leaving it unreaped (its id stays taken): its exit status, -1
// when a signal ended it, none when it cannot be waited for (not our child, or already reaped).
std::optional<int> wait_child_ended(int32_t pid);

// Reaps an ended child (or, with `block`, waits for it). Its exit status; -1 when it ended by a
// signal, and none when it still runs (without `block`) or cannot be waited for.
std::optional<int> reap_child(int32_t pid, bool block);

enum class ProcessSignal { hangup, terminate, kill };

// Sends the signal to the process group `group`; ids below 2 are refused with false.
bool signal_group(int32_t group, ProcessSignal signal);
// Sends the signal to one process; ids below 2 are refused with false.
bool signal_process(int32_t pid, ProcessSignal signal);
// True when the process leads its own process group.
bool leads_own_group(int32_t pid);

// A handle on the process that stays bound to it even when its id is later reused; none when no
// process has the id (or the system has no such handles).
std::optional<UniqueFd> open_process_handle(int32_t pid);
// Sends the signal to the process the handle names; false once that process has ended.
bool signal_process_handle(const UniqueFd& handle, ProcessSignal signal);
// True while the process the handle names has not been reaped; sends it nothing.
bool process_handle_alive(const UniqueFd& handle);

// The process's arguments joined by single spaces, read from /proc; none when it cannot be read.
std::optional<std::string> process_command_line(int32_t pid);
// The ids of the processes whose parent is `pid`, read from /proc.
std::vector<int32_t> child_process_ids(int32_t pid);

// The login shell of the effective user in the user database; none when it has none.
std::optional<std::string> user_database_shell();

}  // namespace lanternwick::platform
