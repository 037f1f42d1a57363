#include "platform/capped_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/child_processes.h"

namespace lanternwick::platform {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(20);

enum class Poll { running, ended, failed };

// One look at the child without blocking (or, with `block`, a wait for it); reaps it once ended.
Poll poll_child(pid_t pid, bool block, std::optional<int>& status) {
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Poll::running;
  if (got != pid) return Poll::failed;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return Poll::ended;
}

}  // namespace

std::string read_output_capped(UniqueFd pipe, size_t cap) {
  std::string bytes;
  if (!pipe.valid()) return bytes;
  char buffer[16384];
  while (bytes.size() < cap) {
    const size_t want = std::min(sizeof buffer, cap - bytes.size());
    ssize_t got = 0;
    do {
      got = ::read(pipe.get(), buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  pipe.reset();
  return bytes;
}

CappedRun run_capped(const CappedCommand& command, std::chrono::milliseconds limit, size_t output_cap) {
  CappedRun run;
  ChildSpawn spawn;
  spawn.argv = command.argv;
  spawn.env = command.env;
  spawn.stdout_pipe = true;
  spawn.stderr_pipe = command.capture_errors;
  spawn.own_group = true;
  auto child = spawn_child(spawn);
  if (!child.ok()) return run;

  std::string output;
  std::string errors;
  std::thread output_reader([&output, pipe = std::move(child->stdout_reader), output_cap]() mutable {
    output = read_output_capped(std::move(pipe), output_cap);
  });
  std::thread error_reader([&errors, pipe = std::move(child->stderr_reader), output_cap]() mutable {
    errors = read_output_capped(std::move(pipe), output_cap);
  });

  const pid_t pid = child->pid;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  while (poll_child(pid, false, status) == Poll::running) {
    if (std::chrono::steady_clock::now() >= until) {
      (void)signal_group(pid, ProcessSignal::kill);
      (void)signal_process(pid, ProcessSignal::kill);
      (void)poll_child(pid, true, status);
      status.reset();
      run.killed_at_limit = true;
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  output_reader.join();
  error_reader.join();
  run.exit_status = status;
  run.output = std::move(output);
  run.errors = std::move(errors);
  return run;
}

CappedRun run_capped(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t output_cap) {
  return run_capped(CappedCommand{argv, std::nullopt, false}, limit, output_cap);
}

}  // namespace lanternwick::platform
