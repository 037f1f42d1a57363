// Programs run in a terminal of their own, and the terminal a person types in: a pseudo-terminal
// pair whose program leads a new session (the terminal is its controlling one, so closing the
// terminal hangs the program up), the terminal's size, raw mode for a viewer's own terminal, a
// new session for this process, and signals delivered as readable events on a descriptor so a
// poll loop can take them with its other inputs.
// Thread-safety: no state; any thread may call. `watch_signals` changes the calling thread's
// signal mask, so a process calls it from its one thread before it starts any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

struct TerminalSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

struct TerminalChild {
  int32_t pid = -1;  // leads its own session and process group
  UniqueFd terminal;  // the controlling side of the pair, non-blocking
};

// Starts `argv` (argv[0] an absolute path) with this process's environment and working folder in
// a new pseudo-terminal of `size`: the program leads a new session whose controlling terminal
// is the pair's other side, on all three standard streams; every other descriptor is closed.
OsResult<TerminalChild> spawn_in_terminal(const std::vector<std::string>& argv, TerminalSize size);

// The window size of terminal `fd`, or none when it is not a terminal.
std::optional<TerminalSize> terminal_size(int fd);
OsStatus set_terminal_size(int fd, TerminalSize size);
bool is_terminal(int fd);

// A terminal switched to raw mode, put back as it was when this goes away.
class RawTerminal {
 public:
  // None when `fd` is not a terminal or its mode cannot be changed.
  static std::optional<RawTerminal> enter(int fd);
  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  ~RawTerminal();

 private:
  RawTerminal(int fd, std::string saved) : fd_(fd), saved_(std::move(saved)) {}
  int fd_ = -1;
  std::string saved_;  // the terminal's settings before, as bytes
};

// Makes this process lead a new session, away from any terminal; false when it already leads
// its process group (then it stays where it is).
bool begin_own_session();

enum class WatchedSignal { hangup, terminate, interrupt, child, window_size };

// Blocks the signals for the calling thread and gives a descriptor that becomes readable when one
// arrives (non-blocking, close-on-exec).
OsResult<UniqueFd> watch_signals(const std::vector<WatchedSignal>& signals);

// The signals that arrived on a `watch_signals` descriptor since the last call; empty when none.
std::vector<WatchedSignal> take_signals(int fd);

}  // namespace lanternwick::platform
