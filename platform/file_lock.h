// Advisory whole-file locks (flock) on an open file. A lock belongs to the open file and ends
// when its last descriptor closes; a second open of the same file, even in this process, does
// not share it. Who holds a lock is read from the kernel's table of locks, /proc/locks.
// Thread-safety: any thread may call; the test seam is swapped atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A process that holds a lock: its id and the name the kernel gives its program (its /proc "comm",
// control characters left out; empty when it cannot be read).
struct LockHolder {
  uint32_t pid = 0;
  std::string program;
};

// The processes that hold a lock on the file `fd` is open on, each once, in the order /proc/locks
// lists them. Empty when the table cannot be read or lists none the kernel can name here (a
// holder in another process namespace has no id of ours).
std::vector<LockHolder> lock_holders(int fd);

// The file a lock is on as /proc/locks names it: the device's major and minor numbers and the
// inode.
struct LockedFile {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t inode = 0;
};

// The ids that a text in the form of /proc/locks ("N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE
// START END", a line each; a waiter's line has "->" after the number) gives as holders of locks on
// `file`, each once, in order. Waiters, ids below 1 and lines of any other form are left out.
std::vector<uint32_t> lock_holders_in_table(std::string_view table, const LockedFile& file);

// Test seam: `try_lock_exclusive` answers through this hook when one is set. Gives the previous
// hook; pass nullptr to restore the real call.
using LockHook = LockOutcome (*)(int fd);
LockHook set_lock_hook_for_testing(LockHook hook);

}  // namespace lanternwick::platform
