// The ways the launch and session code look at the computer's processes: the process table with
// each process's parent, age, CPU time and command; the CPU time a process tree has used and its
// direct children that run a Claude Code shell snapshot; whether process trees are busy, sampled
// twice a pause apart and remembered for a minute; a process's start time and age; and the text
// of a process's command line and environment that the launch markers look through.
// Thread-safety: the free functions keep no state and may run on any thread at once. A
// `BusySampler` may be shared by threads; it holds its cache's lock only to read or update the
// cache, never across a listing or the pause. Every call blocks on /proc; `sample` also blocks for
// the pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"

namespace lanternwick {

// One process of the table.
struct ProcessRow {
  uint32_t parent = 0;
  int64_t elapsed_secs = 0;  // whole seconds since it started; 0 when its start is not in the past
  double cpu_seconds = 0;
  std::string command;  // the command line, its words joined by single spaces
};

// Pid to row.
using ProcessTable = std::map<uint32_t, ProcessRow>;

// Every process of the computer, ages counted at `clock`'s now; none when the table cannot be
// read or holds no process.
std::optional<ProcessTable> list_processes(const Clock& clock);

struct TreeActivity {
  // The elapsed seconds of each direct child of the root that runs a shell snapshot, in the
  // order found.
  std::vector<int64_t> snapshot_shell_ages;
  // The CPU time of the root (when it is in the table) and of all its descendants.
  double cpu_seconds = 0;
};

TreeActivity process_tree_activity(const ProcessTable& table, uint32_t root);

// When process `pid` started, in microseconds since the Unix epoch; with the pid it names one
// process across pid reuse. None for a negative pid or one that cannot be read.
std::optional<uint64_t> process_start_time(int32_t pid);

// How long ago process `pid` started, at `clock`'s now, to the microsecond; when its start is not
// in the past at that now, the whole seconds it has run by the computer's time since its start.
// None for a negative pid or one that cannot be read.
std::optional<std::chrono::nanoseconds> process_age(int32_t pid, const Clock& clock);

// The computer's boot time in whole Unix seconds, read once per process; none when unknown.
std::optional<int64_t> machine_boot_time();

// A process's command line followed by its environment entries, one space apart, as the launch
// markers search it for names such as " CLAUDE_CONFIG_DIR="; the empty text when neither can be
// read.
std::string process_command_and_environment(uint32_t pid);

// Tells whether process trees are busy: a tree whose CPU time grew by 0.3 s or more over a pause
// of 3 s. Answers stay fresh for 59 whole seconds, so repeated questions within a minute neither
// list processes nor pause.
class BusySampler {
 public:
  using Lister = std::function<std::optional<ProcessTable>()>;
  using Pause = std::function<void(std::chrono::seconds)>;

  // The real table and a real sleep.
  explicit BusySampler(const Clock& clock);
  BusySampler(const Clock& clock, Lister list, Pause pause);

  // Pid to busy. A pid without an answer (not running, or it ended during the pause, or a listing
  // failed) is absent.
  std::map<int32_t, bool> sample(const std::vector<int32_t>& pids);

 private:
  struct Sampled {
    bool busy = false;
    int64_t at = 0;  // whole Unix seconds
  };
  const Clock& clock_;
  Lister list_;
  Pause pause_;
  Guarded<std::map<int32_t, Sampled>> cache_;
};

}  // namespace lanternwick
