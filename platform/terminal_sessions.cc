#include "platform/terminal_sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_processes.h"

namespace lanternwick::platform {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int signal_number(WatchedSignal signal) {
  switch (signal) {
    case WatchedSignal::hangup:
      return SIGHUP;
    case WatchedSignal::terminate:
      return SIGTERM;
    case WatchedSignal::interrupt:
      return SIGINT;
    case WatchedSignal::child:
      return SIGCHLD;
    default:
      return SIGWINCH;
  }
}

}  // namespace

OsResult<TerminalChild> spawn_in_terminal(const std::vector<std::string>& argv, TerminalSize size) {
  if (argv.empty()) return OsError{EINVAL};
  UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.valid()) return OsError{errno};
  if (::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) return OsError{errno};
  char name[128];
  if (const int failed = ::ptsname_r(terminal.get(), name, sizeof name); failed != 0) return OsError{failed};
  if (size.rows > 0 && size.cols > 0) {
    if (auto sized = set_terminal_size(terminal.get(), size); !sized.ok()) return sized.error();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child leads a new session before the file actions run, so opening the terminal's other
  // side without O_NOCTTY makes it the session's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (const int refused = posix_spawn_file_actions_addclosefrom_np(&actions, 3); refused != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return OsError{refused};
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t every;
  sigfillset(&every);
  posix_spawnattr_setsigdefault(&attributes, &every);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = current_environment();
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return OsError{failed};
  ::fcntl(terminal.get(), F_SETFL, ::fcntl(terminal.get(), F_GETFL) | O_NONBLOCK);
  return TerminalChild{pid, std::move(terminal)};
}

std::optional<TerminalSize> terminal_size(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return TerminalSize{size.ws_row, size.ws_col};
}

OsStatus set_terminal_size(int fd, TerminalSize size) {
  struct winsize wanted {};
  wanted.ws_row = size.rows;
  wanted.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &wanted) != 0) return OsError{errno};
  return {};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<RawTerminal> RawTerminal::enter(int fd) {
  struct termios before {};
  if (::tcgetattr(fd, &before) != 0) return std::nullopt;
  struct termios raw = before;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;
  return RawTerminal(fd, std::string(reinterpret_cast<const char*>(&before), sizeof before));
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(std::move(other.saved_)) {}

RawTerminal::~RawTerminal() {
  if (fd_ < 0 || saved_.size() != sizeof(struct termios)) return;
  struct termios before {};
  std::memcpy(&before, saved_.data(), sizeof before);
  ::tcsetattr(fd_, TCSANOW, &before);
}

bool begin_own_session() { return ::setsid() >= 0; }

OsResult<UniqueFd> watch_signals(const std::vector<WatchedSignal>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (WatchedSignal signal : signals) sigaddset(&set, signal_number(signal));
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return OsError{EINVAL};
  UniqueFd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd.valid()) return OsError{errno};
  return fd;
}

std::vector<WatchedSignal> take_signals(int fd) {
  std::vector<WatchedSignal> out;
  struct signalfd_siginfo info {};
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    for (WatchedSignal signal : {WatchedSignal::hangup, WatchedSignal::terminate, WatchedSignal::interrupt,
                                 WatchedSignal::child, WatchedSignal::window_size}) {
      if (static_cast<int>(info.ssi_signo) == signal_number(signal)) out.push_back(signal);
    }
  }
  return out;
}

}  // namespace lanternwick::platform
