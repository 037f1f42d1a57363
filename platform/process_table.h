// The computer's process table as /proc shows it: each process's parent, start, CPU time and
// command line, read without running a child program. Processes come and go while the table is
// read; one that ends midway is left out.
// Thread-safety: no state; any thread may call. Blocks on /proc for a moment per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick::platform {

// When the computer last started, in seconds since 1970-01-01 UTC (the "btime" line of
// /proc/stat), or none when it cannot be read.
std::optional<int64_t> system_boot_time();

// The kernel's clock rate, in the ticks /proc/PID/stat counts in, or none when it cannot be had.
std::optional<long> clock_ticks_per_second();

// What one line of /proc/PID/stat says that the process table uses.
struct ProcessStat {
  uint32_t parent = 0;
  uint64_t start_ticks = 0;  // clock ticks after the computer's start
  uint64_t cpu_ticks = 0;    // user and system time, in clock ticks
};

// What a read of /proc/PID/stat takes: a stat line is a few hundred bytes, the bound only guards
// memory.
inline constexpr size_t kProcessStatCap = 4096;

// Up to `cap` bytes of the file `name` of process `pid` in /proc ("stat", "cmdline", "environ"),
// or none when it cannot be opened or read.
std::optional<std::string> read_process_file(uint32_t pid, std::string_view name, size_t cap);

// Parses the text of /proc/PID/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted after its last ")". None when a field is missing or
// not a number.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The start of the process of `stat` in microseconds since 1970-01-01 UTC, given the computer's
// start (`boot_secs`, from /proc/stat) and the kernel's clock rate. REQUIRES: ticks_per_second > 0.
uint64_t start_time_us(const ProcessStat& stat, int64_t boot_secs, long ticks_per_second);

// The argument area of process `pid` with every NUL read as a space and runs of blanks as one (at
// most 64 KiB of it); empty for a kernel thread, a process that ended or one whose arguments are
// not ours to read.
std::string process_command(uint32_t pid);

// The folder process `pid` runs in (the target of /proc/PID/cwd), or none when it cannot be read.
// A folder removed since gives the path it had.
std::optional<std::string> process_working_folder(uint32_t pid);

// One process of the table.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t started_us = 0;  // microseconds since 1970-01-01 UTC
  double cpu_seconds = 0;
  std::string command;  // as process_command gives it
};

// Every process whose stat line can be read, in the order /proc lists them; none when /proc
// cannot be listed or the boot time or clock rate is unknown.
std::optional<std::vector<ProcessEntry>> list_process_entries();

}  // namespace lanternwick::platform
