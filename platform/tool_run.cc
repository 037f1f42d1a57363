#include "platform/tool_run.h"

#include <algorithm>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/child_processes.h"

namespace lanternwick::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBusyRetries = 4;

enum class Read { more, ended };

// Takes what the pipe holds now, waiting at most `wait` for it.
Read read_some(int fd, std::string& out, size_t cap, std::chrono::milliseconds wait) {
  struct pollfd p = {fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Read::more;
  char buffer[16384];
  const size_t want = std::min(sizeof buffer, cap - out.size());
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Read::ended;
  out.append(buffer, static_cast<size_t>(got));
  return out.size() >= cap ? Read::ended : Read::more;
}

// The exit status once the child has ended (reaping it); none while it runs.
std::optional<std::optional<int>> ended(pid_t pid, bool block) {
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got != pid) return std::optional<int>();
  return std::optional<int>(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
}

}  // namespace

ToolRun run_tool(const ToolCommand& command, std::chrono::milliseconds deadline, size_t cap,
                 std::chrono::milliseconds grace, bool grace_ends_at_deadline,
                 std::chrono::milliseconds poll_every) {
  ToolRun run;
  ChildSpawn spawn;
  spawn.argv = command.argv;
  spawn.env = command.env;
  spawn.stdout_pipe = true;
  spawn.own_group = true;
  OsResult<SpawnedChild> child = spawn_child(spawn);
  for (int retry = 0; !child.ok() && child.error().number == ETXTBSY && retry < kBusyRetries; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50) * (1 << retry));
    child = spawn_child(spawn);
  }
  if (!child.ok()) return run;
  run.started = true;
  const pid_t pid = child->pid;
  const int fd = child->stdout_reader.get();
  const auto until = Clock::now() + deadline;
  bool open = true;
  std::optional<std::optional<int>> status;
  while (!(status = ended(pid, false))) {
    if (Clock::now() >= until) {
      (void)signal_group(pid, ProcessSignal::kill);
      (void)signal_process(pid, ProcessSignal::kill);
      (void)ended(pid, true);
      run.killed_at_deadline = true;
      return run;
    }
    if (open) {
      open = read_some(fd, run.output, cap, poll_every) == Read::more;
      if (!open) child->stdout_reader.reset();  // a tool still writing meets a broken pipe
    } else {
      std::this_thread::sleep_for(poll_every);
    }
  }
  run.exit_status = *status;
  // The tool has ended: what is left in the pipe is read until its end, or until the grace
  // period passes while something the tool started still holds it open.
  const auto stop = grace_ends_at_deadline ? std::min(Clock::now() + grace, until) : Clock::now() + grace;
  while (open && Clock::now() < stop) open = read_some(fd, run.output, cap, poll_every) == Read::more;
  // Past the deadline, what the tool left holding the pipe goes with its group. The group's id
  // stays the tool's while a member lives, so the signal reaches no stranger.
  if (open && grace_ends_at_deadline) (void)signal_group(pid, ProcessSignal::kill);
  return run;
}

}  // namespace lanternwick::platform
