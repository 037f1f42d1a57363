// Advisory whole-file locks (flock) on an open file. A lock belongs to the open file and ends
// when its last descriptor closes; a second open of the same file, even in this process, does
// not share it.
// Thread-safety: any thread may call; the test seam is swapped atomically.
#pragma once

namespace lanternwick::platform {

enum class LockOutcome {
  taken,        // this open file now holds the exclusive lock
  would_block,  // another open file holds a lock on the same file
  failed,       // any other error of the system
};

// Takes the exclusive lock without waiting, retrying while interrupted.
LockOutcome try_lock_exclusive(int fd);

// Takes the exclusive lock, waiting while another open file holds it; retries while interrupted.
// Gives taken or failed.
LockOutcome lock_exclusive(int fd);

// Test seam: `try_lock_exclusive` answers through this hook when one is set. Gives the previous
// hook; pass nullptr to restore the real call.
using LockHook = LockOutcome (*)(int fd);
LockHook set_lock_hook_for_testing(LockHook hook);

}  // namespace lanternwick::platform
