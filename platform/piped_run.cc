#include "platform/piped_run.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/child_processes.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);

// Whether the child has ended, without reaping it: while it stays a zombie its id and its group's
// id cannot be taken by another process, so its group may still be signalled safely.
enum class Look { running, ended, failed };
Look look_at_child(pid_t pid) {
  siginfo_t info{};
  int got = 0;
  do {
    got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Look::failed;
  return info.si_pid == pid ? Look::ended : Look::running;
}

// Reads what is there; false once the stream ended or failed. Bytes past the cap are dropped.
bool read_some(int fd, std::string& kept, size_t cap) {
  char buffer[65536];
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got <= 0) return false;
  if (kept.size() < cap) kept.append(buffer, std::min(static_cast<size_t>(got), cap - kept.size()));
  return true;
}

}  // namespace

PipedRun run_piped(const PipedCommand& command, std::chrono::milliseconds limit) {
  PipedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildSpawn spawn;
  spawn.argv = command.argv;
  spawn.stdin_pipe = true;
  spawn.stdout_pipe = true;
  spawn.stderr_pipe = true;
  spawn.own_group = true;
  auto child = spawn_child(spawn);
  if (!child.ok()) return run;
  const pid_t pid = child->pid;

  UniqueFd input = std::move(child->stdin_writer);
  UniqueFd output = std::move(child->stdout_reader);
  UniqueFd errors = std::move(child->stderr_reader);
  const std::string empty;
  const std::string& bytes = command.input ? *command.input : empty;
  size_t written = 0;
  if (!command.input) input.reset();

  bool ended = false;
  while (true) {
    if (!ended) {
      const Look look = look_at_child(pid);
      if (look == Look::failed) {
        (void)signal_group(pid, ProcessSignal::kill);
        run.end = PipedRun::End::wait_failed;
        return run;
      }
      if (look == Look::ended) {
        ended = true;
        // Nothing it left behind in its group may keep the pipes open.
        (void)signal_group(pid, ProcessSignal::kill);
        input.reset();
      }
    }
    if (ended && !output.valid() && !errors.valid()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (ended) break;
      (void)signal_group(pid, ProcessSignal::kill);
      (void)signal_process(pid, ProcessSignal::kill);
      (void)reap_child(pid, true);
      run.end = PipedRun::End::timed_out;
      return run;
    }

    pollfd fds[3];
    nfds_t count = 0;
    int input_at = -1, output_at = -1, errors_at = -1;
    if (input.valid()) {
      input_at = static_cast<int>(count);
      fds[count++] = {input.get(), POLLOUT, 0};
    }
    if (output.valid()) {
      output_at = static_cast<int>(count);
      fds[count++] = {output.get(), POLLIN, 0};
    }
    if (errors.valid()) {
      errors_at = static_cast<int>(count);
      fds[count++] = {errors.get(), POLLIN, 0};
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(kPollEvery, deadline - now);
    const int wait_ms =
        std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const int ready = ::poll(fds, count, wait_ms);
    if (ready <= 0) continue;

    if (input_at >= 0 && fds[input_at].revents != 0) {
      if ((fds[input_at].revents & POLLOUT) != 0 && written < bytes.size()) {
        const size_t chunk = std::min<size_t>(bytes.size() - written, 65536);
        ssize_t put = 0;
        do {
          put = ::write(input.get(), bytes.data() + written, chunk);
        } while (put < 0 && errno == EINTR);
        if (put > 0) {
          written += static_cast<size_t>(put);
        } else if (!(put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          written = bytes.size();  // the reader went away: the rest is given up
        }
      } else if ((fds[input_at].revents & (POLLERR | POLLHUP)) != 0) {
        written = bytes.size();
      }
      if (written >= bytes.size()) input.reset();
    }
    if (output_at >= 0 && fds[output_at].revents != 0 && !read_some(output.get(), run.output, command.output_cap)) {
      output.reset();
    }
    if (errors_at >= 0 && fds[errors_at].revents != 0 && !read_some(errors.get(), run.errors, command.errors_cap)) {
      errors.reset();
    }
  }

  const auto status = reap_child(pid, true);
  if (!status) {
    run.end = PipedRun::End::wait_failed;
    return run;
  }
  run.end = PipedRun::End::exited;
  run.exit_status = *status;
  return run;
}

}  // namespace lanternwick::platform
