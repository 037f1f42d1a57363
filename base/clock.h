// Time sources. Code that reads the time takes a `Clock&` so tests can set it by hand and never
// sleep for a deadline. `system_clock()` is the process-wide real clock; `ManualClock` is for tests.
// Thread-safety: both implementations may be read from any thread; ManualClock may be moved by a
// test while other threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lanternwick {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whole Unix seconds of the wall clock; 0 while the clock stands before 1970.
  int64_t unix_now_secs() const;
};

// The real clocks of the operating system.
Clock& system_clock();

// A clock that moves only when told to. Wall and steady time advance together.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t unix_secs = 1'700'000'000);
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void set_unix_secs(int64_t unix_secs);
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> steady_ns_{0};
};

}  // namespace lanternwick
