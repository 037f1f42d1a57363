#include "tests/support/child_process.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/process_facts.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace lanternwick::testing {

struct ChildProcess::Streams {
  Mutex mutex;
  std::string out GUARDED_BY(mutex);
  std::string err GUARDED_BY(mutex);
};

namespace {

void read_all(int fd, std::shared_ptr<ChildProcess::Streams> streams, bool is_err);

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : streams_(std::make_shared<Streams>()) {
  int in[2], out[2], err[2];
  // Close-on-exec, so another child started meanwhile holds none of these ends.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // What ties a process to the agent session or the agent homes a suite may run from stays
  // behind: a stand-in gets it only when its test passes it.
  static const std::set<std::string> kSessionOnly = {"LANTERNWICK_LAUNCH_ID", "LANTERNWICK_SESSION",
                                                     "ORVANE_SESSION_PROTECTED", "CLAUDE_CONFIG_DIR", "CODEX_HOME"};
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (kSessionOnly.count(name) == 0) merged[std::move(name)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  readers_.emplace_back(read_all, out[0], streams_, false);
  readers_.emplace_back(read_all, err[0], streams_, true);
}

namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void read_all(int fd, std::shared_ptr<ChildProcess::Streams> streams, bool is_err) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    MutexLock lock(streams->mutex);
    (is_err ? streams->err : streams->out).append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (!result_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  close_stdin();
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

void ChildProcess::write_stdin(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

void ChildProcess::finish(int exit_code) {
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  ChildResult r;
  r.exit_code = exit_code;
  MutexLock lock(streams_->mutex);
  r.out = streams_->out;
  r.err = streams_->err;
  result_ = r;
}

ChildResult ChildProcess::wait() {
  while (!result_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      finish(exit_code_of(status));
    } else if (got < 0 && errno != EINTR) {
      finish(-1);  // not a child of this process any more: nothing to wait for
    }
  }
  return *result_;
}

std::optional<ChildResult> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (result_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      finish(exit_code_of(status));
      return result_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::err_so_far() {
  MutexLock lock(streams_->mutex);
  return streams_->err;
}

std::string ChildProcess::out_so_far() {
  MutexLock lock(streams_->mutex);
  return streams_->out;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input) {
  ChildProcess child(argv, env);
  child.write_stdin(input);
  child.close_stdin();
  return child.wait();
}

int wait_for_pid_file(const std::filesystem::path& file) {
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::atoi(TempDir::read(file).c_str());
}

void wait_until_ended(int pid) { wait_until_ended(pid, process_started(pid)); }

void wait_until_ended(int pid, uint64_t started_us) {
  while (platform::probe_process(pid) != platform::ProbeOutcome::absent) {
    const uint64_t now_started = process_started(pid);
    if (started_us != 0 && now_started != 0 && now_started != started_us) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint64_t process_started(int pid) {
  return pid > 0 ? platform::process_start_time(static_cast<uint32_t>(pid)).value_or(0) : 0;
}

void kill_started(int pid, uint64_t started_us) {
  if (pid <= 0 || started_us == 0) return;
  // Held open, the descriptor keeps naming that process: once its start time matches, the signal
  // cannot reach another that took the id over meanwhile.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  if (process_started(pid) == started_us) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

}  // namespace lanternwick::testing
