// Why the application's run ends: recorded once, by the first road that ends it (the person's
// quit, a signal, an update restart, the end of a smoke test); a run that ends without any (the
// desktop session quitting the application) keeps `unset`. The exit turns it into the exit status.
// Thread-safety: `record` and `get` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace lanternwick {

enum class StopOrigin : uint8_t { unset = 0, person_quit = 1, signal = 2, update = 3, smoke = 4 };

class StopOriginCell {
 public:
  // Records `origin` unless one is recorded; true when this call recorded it.
  bool record(StopOrigin origin) {
    uint8_t expected = 0;
    return value_.compare_exchange_strong(expected, static_cast<uint8_t>(origin));
  }
  StopOrigin get() const { return static_cast<StopOrigin>(value_.load()); }

 private:
  std::atomic<uint8_t> value_{0};
};

// The word "owner-run.json" and the log keep for an origin ("apple_event" for `unset`, the name
// the stored records have always used for a quit nobody in the application asked for).
std::string_view stop_origin_word(StopOrigin origin);
// 0 for the person's quit, an update restart and a smoke test's end; 75 for a signal and for an
// end the application did not start.
int exit_status_of(StopOrigin origin);

}  // namespace lanternwick
