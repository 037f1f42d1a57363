#include "platform/capped_run.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/child_processes.h"
#ifdef LANTERNWICK_TEST_HOOKS
#include <new>

#include "platform/user_folders.h"
#endif

namespace lanternwick::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr int64_t kNoRelease = INT64_MAX;

// One read of at most what `cap` leaves into `bytes`, or, once the cap is reached, one read whose
// bytes are dropped; false at the end of the output or on an error.
bool read_some(const UniqueFd& pipe, std::string& bytes, size_t cap) {
  char buffer[16384];
  const size_t left = cap > bytes.size() ? cap - bytes.size() : 0;
  const size_t want = left == 0 ? sizeof buffer : std::min(sizeof buffer, left);
  ssize_t got = 0;
  do {
    got = ::read(pipe.get(), buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  if (left != 0) bytes.append(buffer, static_cast<size_t>(got));
  return true;
}

// A reader that stops at `release_at` (a steady-clock count, kNoRelease until the child is killed)
// even when some process still holds the pipe's other end.
std::string read_output_until(UniqueFd pipe, size_t cap, bool drain, const std::atomic<int64_t>& release_at) {
  std::string bytes;
  if (!pipe.valid()) return bytes;
  while ((drain || bytes.size() < cap) && Clock::now().time_since_epoch().count() < release_at.load()) {
    struct pollfd p = {pipe.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollEvery.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (!read_some(pipe, bytes, cap)) break;
  }
  pipe.reset();
  return bytes;
}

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

std::string read_output_capped(UniqueFd pipe, size_t cap, bool drain) {
  std::string bytes;
  if (!pipe.valid()) return bytes;
  while ((drain || bytes.size() < cap) && read_some(pipe, bytes, cap)) {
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

  run.started = true;

  std::string output;
  std::string errors;
  std::atomic<int64_t> release_at{kNoRelease};
  const bool releasing = command.release_after_kill.has_value();
  const bool drain = command.drain;
  // A reader that ends abnormally (its buffer could not grow) has read nothing; its pipe is closed
  // as it ends, so the command is not left writing into it.
  auto read = [&release_at, releasing, drain, output_cap](UniqueFd pipe) -> std::string {
    try {
#ifdef LANTERNWICK_TEST_HOOKS
      if (process_env("LANTERNWICK_CAPPED_READ_FAILS")) throw std::bad_alloc();
#endif
      return releasing ? read_output_until(std::move(pipe), output_cap, drain, release_at)
                       : read_output_capped(std::move(pipe), output_cap, drain);
    } catch (const std::exception&) {
      return {};
    }
  };
  UniqueFd output_pipe = std::move(child->stdout_reader);
  UniqueFd error_pipe = std::move(child->stderr_reader);
  const ThreadStart start = command.start_reader
                                ? command.start_reader
                                : ThreadStart([](std::function<void()> body) { return std::thread(std::move(body)); });
  std::thread output_reader;
  std::thread error_reader;
  bool refused = false;
  try {
    output_reader = start([&output, &read, &output_pipe] { output = read(std::move(output_pipe)); });
    error_reader = start([&errors, &read, &error_pipe] { errors = read(std::move(error_pipe)); });
  } catch (const std::system_error&) {
    refused = true;
  }

  const pid_t pid = child->pid;
  std::optional<int> status;
  // Kills the group and, unless it is already lost, the child, which is then reaped; the readers
  // end once the pipes close (or at the release).
  auto end_child = [&](bool lost) {
    (void)signal_group(pid, ProcessSignal::kill);
    if (!lost) {
      (void)signal_process(pid, ProcessSignal::kill);
      (void)poll_child(pid, true, status);
    }
    status.reset();
    if (releasing) {
      release_at = (Clock::now() + *command.release_after_kill).time_since_epoch().count();
    }
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  // A reader the system refused would leave its pipe undrained: the command is not left to run.
  if (refused) end_child(false);
  while (!refused) {
    const Poll seen = poll_child(pid, false, status);
    if (seen == Poll::ended) break;
    // A child that can no longer be waited for is gone from this process's view, but what it
    // started may still run in its group and hold the pipes: that group is ended as at the limit.
    const bool lost = seen == Poll::failed;
    if (lost || std::chrono::steady_clock::now() >= until) {
      end_child(lost);
      run.killed_at_limit = !lost;
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  if (output_reader.joinable()) output_reader.join();
  if (error_reader.joinable()) error_reader.join();
  run.exit_status = status;
  run.output = std::move(output);
  run.errors = std::move(errors);
  return run;
}

CappedRun run_capped(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t output_cap) {
  return run_capped(CappedCommand{argv, std::nullopt, false, std::nullopt}, limit, output_cap);
}

}  // namespace lanternwick::platform
