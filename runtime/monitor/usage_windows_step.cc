#include "runtime/monitor/usage_windows_step.h"

#include <set>
#include <string>
#include <vector>

#include "async/blocking.h"

namespace lanternwick {

void compute_usage_windows(RuntimeState& runtime, int64_t now) {
  UsageWindows& windows = runtime.usage_windows();
  if (!windows.claim_turn(now)) return;
  run_blocking([&] {
    AccountStore& store = *runtime.store();
    Snapshot snapshot;
    {
      auto shared = read_store(store);
      if (!shared.ok()) return;
      snapshot = clone_snapshot(**shared);
    }
    const std::vector<json::Value> limits = snapshot_limit_evidence(runtime.limit_evidence(), now);
    const std::vector<std::string> ended_list = runtime.seen_credentials()->cached_ended_sign_ins(store);
    const std::set<std::string> ended(ended_list.begin(), ended_list.end());
    windows.publish(usage_windows_of(snapshot, limits, ended, now));
  });
}

}  // namespace lanternwick
