#include "platform/file_lock.h"

#include <errno.h>
#include <sys/file.h>

#include <atomic>

namespace lanternwick::platform {
namespace {

std::atomic<LockHook> lock_hook{nullptr};

}  // namespace

LockOutcome try_lock_exclusive(int fd) {
  if (LockHook hook = lock_hook.load()) return hook(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockOutcome::would_block : LockOutcome::failed;
  }
}

LockOutcome lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return LockOutcome::taken;
    if (errno == EINTR) continue;
    return LockOutcome::failed;
  }
}

LockHook set_lock_hook_for_testing(LockHook hook) { return lock_hook.exchange(hook); }

}  // namespace lanternwick::platform
