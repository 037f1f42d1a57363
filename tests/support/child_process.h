// Real child processes for end-to-end tests: start a program with extra environment, feed its
// standard input, collect its standard output and error, signal it, and wait for its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternwick::testing {

struct ChildResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is a path) with the parent's environment plus `env`; the agent session
  // and agent home variables of the parent (LANTERNWICK_LAUNCH_ID, LANTERNWICK_SESSION,
  // ORVANE_SESSION_PROTECTED, CLAUDE_CONFIG_DIR, CODEX_HOME) pass only when `env` names them.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();
  void signal(int number);
  // Blocks until the child ended and gives its result.
  ChildResult wait();
  // The result once the child ended, or none when `limit` passed first: wait(0ms) asks whether
  // it ended yet.
  std::optional<ChildResult> wait(std::chrono::milliseconds limit);
  // What the child wrote to standard error so far.
  std::string err_so_far();
  // What the child wrote to standard output so far.
  std::string out_so_far();

  struct Streams;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<Streams> streams_;
  std::vector<std::thread> readers_;
  std::optional<ChildResult> result_;

  void finish(int exit_code);
};

// Runs to the end with `input` on standard input.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input = "");

// Waits until `file` holds a process id (its program writes it whole, by renaming) and gives it.
int wait_for_pid_file(const std::filesystem::path& file);

// Waits until process `pid` has ended: gone, only waiting for its parent to reap it, or its id
// gone to another process since the first look (the counter of process ids comes round on a busy
// computer).
void wait_until_ended(int pid);
// The same for the process that was seen running with start time `started_us`
// (`process_started`): an id that names a process of another start time has ended too, however
// soon the id went to it.
void wait_until_ended(int pid, uint64_t started_us);
// When process `pid` started (microseconds since 1970), for `wait_until_ended`; 0 when it cannot
// be read.
uint64_t process_started(int pid);
// Kills process `pid` with SIGKILL only while it is still the one that started at `started_us`
// (`process_started`), so a test never hits a process that took the id over after its own one
// ended. Nothing happens for a start time of 0.
void kill_started(int pid, uint64_t started_us);

}  // namespace lanternwick::testing
