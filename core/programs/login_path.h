// The PATH the person's login shell sets up, captured once for the life of the process.
// The capture runs the login shell ("$SHELL", else the user database's shell) with "-l -c" and a
// command that prints one marked line holding PATH; the shell runs in a process group of its own
// and is killed once more than 2 whole seconds have passed. A success is kept for good; a failure
// allows one more attempt, at the earliest 60 seconds after the first began.
// Thread-safety: any thread. The capture's lock is held for a whole capture, so at most one
// shell runs and concurrent callers wait for its result; a capture blocks for up to about 5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/user_folders.h"

namespace lanternwick {

struct LoginPathSettings {
  platform::EnvLookup env = platform::process_env;
  std::function<std::optional<std::string>()> user_shell;  // none given: the user database's
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The shell is killed once more whole seconds than this have passed, by `shell_clock`.
  std::chrono::seconds shell_limit{2};
  std::function<std::chrono::steady_clock::time_point()> shell_clock = [] { return std::chrono::steady_clock::now(); };
};

class LoginPathCapture {
 public:
  explicit LoginPathCapture(LoginPathSettings settings = {});
  // The captured folders, or none (the failure is never reported further).
  std::optional<std::vector<std::string>> capture();
  // Whether a capture succeeded, so that every later one gives its folders without a shell. Never
  // waits for a capture that runs.
  bool captured() const { return captured_.load(); }

 private:
  struct Captured {
    std::vector<std::string> folders;
  };
  struct Failed {
    int attempts = 0;
    std::chrono::steady_clock::time_point started;
  };
  std::optional<std::vector<std::string>> attempt();

  const LoginPathSettings settings_;
  Mutex mutex_;
  std::variant<std::monostate, Captured, Failed> state_ GUARDED_BY(mutex_);
  std::atomic<bool> captured_{false};
};

// The process-wide capture, and whether it succeeded.
std::optional<std::vector<std::string>> capture_login_path();
bool login_path_captured();

// The folders of the PATH marker line's value: the non-empty parts that begin with "/", in order.
std::vector<std::string> absolute_path_parts(std::string_view path);

}  // namespace lanternwick
