// Facts about processes, read from the operating system in one place so that every subsystem
// asks the same way: this process's id and effective user, whether its output is a terminal,
// whether a process id is in use, sending a stop signal, a process's environment, the path of the running program, and the
// processors it may run on. On Linux these come from kill(2), /proc and the scheduler's affinity
// (Debian's ps cannot show another process's environment).
// Thread-safety: no state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace lanternwick::platform {

// The id of this process.
int32_t current_process_id();

// True when this process's standard output is a terminal.
bool standard_output_is_terminal();

// The effective user id of this process: the owner its private files and folders must have.
uint32_t effective_user_id();
// The process's real user id.
uint32_t real_user_id();

// The processors this process may run on (its CPU affinity, as `taskset` or a container limits
// it); the machine's count when the affinity cannot be read; at least 1.
size_t usable_processor_count();

// This computer's host name, as gethostname gives it; none when it cannot be read or is empty.
std::optional<std::string> host_name();

enum class ProbeOutcome {
  exists,   // signal 0 was accepted
  absent,   // no process has the id, or it has ended and waits only to be reaped
  denied,   // the process exists but the probe failed otherwise (another user's, for example)
};

// Probes `pid` with signal 0, which delivers nothing. REQUIRES: pid > 0 (0 and negative ids
// name process groups); other ids answer `absent` without a probe.
ProbeOutcome probe_process(int32_t pid);

// Signal 0's own answer, with the same REQUIRES: a process that has ended and waits to be reaped
// still `exists`.
ProbeOutcome signal_probe(int32_t pid);

enum class StopSignal { terminate, kill };

// Sends SIGTERM or SIGKILL to one process. Ids below 1 (which would reach a whole group or
// every process of the user) are refused with false and nothing is sent.
bool send_stop_signal(int32_t pid, StopSignal signal);

// The entries ("NAME=value") of a process's environment as it was given at start, or none when
// the process does not exist or its environment cannot be read.
std::optional<std::vector<std::string>> process_environment(uint32_t pid);

// The command lines of the effective user's processes (at most `max_processes` of them, in the
// order /proc lists them): each process's argument area, the program's own name included, at
// most `max_bytes` of it, with every NUL read as a space. A process whose arguments cannot be read
// (it ended, or it is not ours to read) or are empty is left out. Bytes are given as they are;
// they need not be UTF-8.
std::vector<std::string> own_process_command_lines(size_t max_processes, size_t max_bytes);

// The path of the running program as the operating system gives it, or none.
std::optional<std::filesystem::path> running_executable();

// The program process `pid` runs (its /proc "exe" link; for a script, its interpreter), or none
// when it cannot be read (it ended, or it is not ours to look at). A program file removed or
// replaced since the start still gives the path the process started from.
std::optional<std::filesystem::path> process_executable(uint32_t pid);

// The program process `pid` was started as, from its argument area (/proc/PID/cmdline, which stays
// readable when the "exe" link is not, as for a process that made itself undumpable): the bytes
// before the first NUL, as they are (perhaps a relative path). None when the area cannot be read,
// is empty, starts with a NUL or holds no NUL within its first 4096 bytes.
std::optional<std::filesystem::path> process_exec_path(uint32_t pid);

// The ids of the processes /proc lists now, in its order; none when /proc cannot be listed.
std::optional<std::vector<uint32_t>> listed_process_ids();

// When process `pid` started, in microseconds since 1970-01-01 UTC (its start in clock ticks after
// the computer's start, from /proc/PID/stat), or none when it cannot be read. The computer's start
// is taken from the wall clock afresh on each call, so a step of that clock moves the answer.
std::optional<uint64_t> process_start_time(uint32_t pid);

// When process `pid` started, in clock ticks after the computer's start (as /proc/PID/stat gives
// it), or none when it cannot be read. No step of the wall clock moves it: it tells a reused
// process id apart.
std::optional<uint64_t> process_start_ticks(uint32_t pid);

// How long process `pid` has run, in whole seconds: the time since the computer's start (which
// counts on through suspend, as the start ticks do) minus its start. No step of the wall clock
// moves it. None when the process cannot be read.
std::optional<int64_t> process_elapsed_seconds(uint32_t pid);

// The effective user id process `pid` runs as (the second number of the "Uid:" line of
// /proc/PID/status, which stays true when the process made itself undumpable and /proc gave its
// files to root), or none when it cannot be read.
std::optional<uint32_t> process_effective_user(uint32_t pid);

}  // namespace lanternwick::platform
