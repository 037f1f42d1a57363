// The Claude account lock: lock directories beside Claude Code's configuration that Claude Code
// and other copies of this program respect while they change the sign-in. A fresh directory
// means someone is changing it; one older than its stale age was left behind and is taken over.
// While held, a keeper thread refreshes each directory's time every second, and every writer
// checks that the lock is still held before and after each write.
// The directories, in the order taken: ".oauth_refresh.lock" inside the configuration folder and
// "<folder name>.lock" beside it (stale after 60 s), and with the settings lock "<settings
// file name>.lock" beside the settings file (stale after 10 s).
// Thread-safety: a guard belongs to one thread; its keeper shares only the held list (read only)
// and the lost flag (atomic). Acquiring may wait up to 9 s per directory: run it through the
// blocking bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "core/external/sign_in_locations.h"
#include "core/files/external_files.h"

namespace lanternwick {

namespace lock_message {
inline constexpr char kUnavailable[] =
    "Claude account lock is unavailable. Check permissions of the Claude config directory.";
inline constexpr char kBusy[] = "Claude is updating its account. Wait for login or refresh to finish, then retry.";
inline constexpr char kLost[] = "Claude account lock was lost.";
}  // namespace lock_message

// Clocks and waits of the lock; tests pass a manual clock and a sleep that advances it.
struct LockTiming {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
  std::chrono::milliseconds wait{9000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds keeper_period{1000};
  // Called after a directory was judged stale and before it is removed (tests stand in for a
  // second waiter here).
  std::function<void(const std::string& path)> judged_stale;
};

struct HeldLock {
  std::string path;
  FileIdentity identity;
};

class ClaudeAccountLock {
 public:
  ClaudeAccountLock(std::vector<HeldLock> held, std::chrono::milliseconds keeper_period);
  // Stops the keeper, then removes each directory that is still the one this guard made.
  ~ClaudeAccountLock();
  ClaudeAccountLock(const ClaudeAccountLock&) = delete;
  ClaudeAccountLock& operator=(const ClaudeAccountLock&) = delete;

  // Nothing while every directory is still ours; "Claude account lock was lost." otherwise.
  Status still_held() const;
  const std::vector<HeldLock>& held() const { return held_; }

 private:
  void keep(std::chrono::milliseconds period);

  const std::vector<HeldLock> held_;
  std::atomic<bool> lost_{false};
  Mutex stop_mutex_;
  CondVar stop_signal_;
  bool stopping_ GUARDED_BY(stop_mutex_) = false;
  std::thread keeper_;
};

// Takes the lock directories of `location` (two, or three with the settings lock).
Result<std::unique_ptr<ClaudeAccountLock>> claude_account_lock(const SourceLocation& location, bool with_settings_lock,
                                                               const LockTiming& timing = {});

// Creates one lock directory, taking over a stale one, waiting while a fresh one stands.
Status acquire_lock_directory(const std::string& path, std::chrono::seconds stale_age, const LockTiming& timing);

}  // namespace lanternwick
