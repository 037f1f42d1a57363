// What the runtime keeps of balancing, under one lock of its own: the cached balancing settings,
// the last balancing report, the time of the last balancing step and of the last request for an
// early one. Each accessor takes the lock for one read or one replacement, never across a wait;
// the first read of the settings loads "balancing.json" under it, so two first reads never load
// the file twice at once.
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/balancing/balancing_settings.h"

namespace lanternwick {

class BalancingSlots {
 public:
  // The cached settings; loaded from `data_dir` while the cache is empty (a read error leaves it
  // empty, so the next call tries the file again).
  Result<BalancingSettings> read(const std::filesystem::path& data_dir) EXCLUDES(mu_);
  void replace(BalancingSettings settings) EXCLUDES(mu_);
  std::optional<json::Value> last_report() const EXCLUDES(mu_);
  void set_last_report(json::Value report) EXCLUDES(mu_);
  // Records a request for an early balancing step.
  void request_step(int64_t now) EXCLUDES(mu_);
  // Whether the monitor's balancing step runs at `now` (then `now` becomes the last step's time):
  // at most every 15 minutes, and a minute after a step when a request came in after it.
  bool pass_gate(int64_t now) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<BalancingSettings> cached_ GUARDED_BY(mu_);
  std::optional<json::Value> last_report_ GUARDED_BY(mu_);
  int64_t last_step_ GUARDED_BY(mu_) = 0;
  int64_t last_request_ GUARDED_BY(mu_) = 0;
};

}  // namespace lanternwick
