// Threads with a chosen stack size. The standard library cannot set one, and the runtime's
// workers and blocking threads need 16 MiB stacks, so this is the one place that starts such a
// thread through the operating system's thread interface.
// Thread-safety: every function may be called from any thread; a `SizedThread` is owned by one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

inline constexpr size_t kSystemStackSize = 0;
// The stack a thread of its own usually has, whatever this system's default for a new thread.
inline constexpr size_t kOwnThreadStackSize = size_t{2} << 20;

class SizedThread {
 public:
  SizedThread();
  SizedThread(SizedThread&&) noexcept;
  SizedThread& operator=(SizedThread&&) noexcept;
  // A thread still joinable when its handle goes away is detached.
  ~SizedThread();

  // Starts `body` on a new thread whose stack holds `stack_bytes` (kSystemStackSize: the system's
  // default size for a new thread), named `name` (cut to the
  // system's 15 bytes; none keeps the name it inherits) before `body` runs. The error message
  // names the system's error.
  static Result<SizedThread> start(size_t stack_bytes, std::function<void()> body, std::string_view name = {});

  bool joinable() const { return handle_ != nullptr; }
  void join();
  void detach();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace lanternwick
