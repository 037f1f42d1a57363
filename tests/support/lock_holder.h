// A child process that holds the whole-file lock (flock) of a file until the test lets it go, as
// `flock FILE sleep N` would: it shows what code does while another process keeps a lock. The
// child is named "lock-holder", the name /proc gives its program.
// Thread-safety: one test owns it.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace lanternwick::testing {

class LockHolder {
 public:
  // Forks the child and returns once it holds the lock of `file` (made when missing), or failed.
  explicit LockHolder(const std::filesystem::path& file);
  ~LockHolder();  // lets go
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Ends the child, and with it the lock; waits for its end.
  void let_go();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

}  // namespace lanternwick::testing
