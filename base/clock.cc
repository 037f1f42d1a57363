#include "base/clock.h"

namespace lanternwick {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

int64_t Clock::unix_now_secs() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

Clock& system_clock() {
  // Never destroyed: the process log reads it from threads that may still log while the process exits.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(int64_t unix_secs) : wall_ns_(unix_secs * 1'000'000'000) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

void ManualClock::set_unix_secs(int64_t unix_secs) { wall_ns_ = unix_secs * 1'000'000'000; }

void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_ns_ += by.count();
  steady_ns_ += by.count();
}

}  // namespace lanternwick
