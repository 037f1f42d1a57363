#include "platform/child_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_table.h"

extern char** environ;

namespace lanternwick::platform {
namespace {

// Whole enough for any command line of /proc.
constexpr size_t kCommandLineCap = size_t{4} << 20;

int signal_number(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::hangup:
      return SIGHUP;
    case ProcessSignal::terminate:
      return SIGTERM;
    default:
      return SIGKILL;
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Closes both ends of a pipe made for a spawn that failed.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

OsResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return OsError{errno};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

OsResult<SpawnedChild> spawn_child(const ChildSpawn& spawn) {
  if (spawn.argv.empty()) return OsError{EINVAL};
  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return OsError{errno};
  std::optional<Pipe> input;
  std::optional<Pipe> output;
  if (spawn.stdin_pipe) {
    auto made = make_pipe();
    if (!made.ok()) return made.error();
    input = std::move(*made);
  }
  if (spawn.stdout_pipe) {
    auto made = make_pipe();
    if (!made.ok()) return made.error();
    output = std::move(*made);
  }
  std::optional<Pipe> errors;
  if (spawn.stderr_pipe) {
    auto made = make_pipe();
    if (!made.ok()) return made.error();
    errors = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The three standard streams are the only descriptors the child keeps. Every other one is
  // closed in the child before the program runs (close_range): this process marks its own
  // close-on-exec, but a library may open one without the mark, and another thread may be
  // between an open and its mark.
  const auto otherwise = [&](int stream) {
    return spawn.inherit_streams && ::fcntl(stream, F_GETFD) != -1 ? stream : null_device.get();
  };
  posix_spawn_file_actions_adddup2(&actions, input ? input->read.get() : otherwise(0), 0);
  posix_spawn_file_actions_adddup2(&actions,
                                   output              ? output->write.get()
                                   : spawn.stdout_fd >= 0 ? spawn.stdout_fd
                                                          : otherwise(1),
                                   1);
  posix_spawn_file_actions_adddup2(&actions,
                                   errors              ? errors->write.get()
                                   : spawn.stderr_fd >= 0 ? spawn.stderr_fd
                                                          : otherwise(2),
                                   2);
  if (const int refused = posix_spawn_file_actions_addclosefrom_np(&actions, 3); refused != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return OsError{refused};
  }
  if (spawn.folder) posix_spawn_file_actions_addchdir_np(&actions, spawn.folder->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spawn.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spawn.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t every;
  sigfillset(&every);
  posix_spawnattr_setsigdefault(&attributes, &every);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<std::string> argv = spawn.argv;
  std::vector<std::string> env = spawn.env ? *spawn.env : current_environment();
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
                                    env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return OsError{failed};

  SpawnedChild child;
  child.pid = pid;
  if (input) {
    child.stdin_writer = std::move(input->write);
    ::fcntl(child.stdin_writer.get(), F_SETFL, ::fcntl(child.stdin_writer.get(), F_GETFL) | O_NONBLOCK);
  }
  if (output) child.stdout_reader = std::move(output->read);
  if (errors) child.stderr_reader = std::move(errors->read);
  return child;
}

OsStatus replace_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return OsError{EINVAL};
  std::vector<std::string> texts = argv;
  std::vector<char*> argv_pointers = pointers(texts);
  // Dispositions and the mask survive exec: the program starts as a spawned child does.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(argv_pointers[0], argv_pointers.data());
  return OsError{errno};
}

std::optional<int> wait_child_ended(int32_t pid) {
  if (pid < 1) return std::nullopt;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

std::optional<int> reap_child(int32_t pid, bool block) {
  if (pid < 1) return std::nullopt;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

bool signal_group(int32_t group, ProcessSignal signal) {
  if (group < 2) return false;
  return ::kill(-group, signal_number(signal)) == 0;
}

bool signal_process(int32_t pid, ProcessSignal signal) {
  if (pid < 2) return false;
  return ::kill(pid, signal_number(signal)) == 0;
}

bool leads_own_group(int32_t pid) {
  if (pid < 1) return false;
  return ::getpgid(pid) == pid;
}

std::optional<UniqueFd> open_process_handle(int32_t pid) {
  if (pid < 1) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::nullopt;  // the kernel opens a pidfd close-on-exec
  return UniqueFd(static_cast<int>(fd));
}

bool signal_process_handle(const UniqueFd& handle, ProcessSignal signal) {
  if (!handle.valid()) return false;
  return ::syscall(SYS_pidfd_send_signal, handle.get(), signal_number(signal), nullptr, 0) == 0;
}

bool process_handle_alive(const UniqueFd& handle) {
  if (!handle.valid()) return false;
  return ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0) == 0;
}

std::optional<std::string> process_command_line(int32_t pid) {
  if (pid < 1) return std::nullopt;
  // Read without a stream: one would throw where the process ended between the open and the read.
  std::optional<std::string> read = read_process_file(static_cast<uint32_t>(pid), "cmdline", kCommandLineCap);
  if (!read || read->empty()) return std::nullopt;
  std::string text = std::move(*read);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::vector<int32_t> child_process_ids(int32_t pid) {
  std::vector<int32_t> children;
  if (pid < 1) return children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id < 1) continue;
    const std::string stat = read_process_file(static_cast<uint32_t>(id), "stat", kProcessStatCap).value_or("");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the
    // last closing one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char* rest = stat.c_str() + close + 2;  // the state letter
    if (*rest == '\0' || rest[1] != ' ') continue;
    const long parent = std::strtol(rest + 2, nullptr, 10);
    if (parent == pid) children.push_back(static_cast<int32_t>(id));
  }
  ::closedir(proc);
  return children;
}

std::optional<std::string> user_database_shell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_shell == nullptr || found->pw_shell[0] == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

}  // namespace lanternwick::platform
