// The pass's housekeeping, through the bridge: first the activity digest's roll (the event log's
// closed hours written to the digest files, core/log/digest_roll.h), then the pruning of old
// launch records, dispatch homes and archived run homes, at most once an hour from the pass's own
// time; the purge of sign-in secrets from agent home settings (at most every five minutes, until a
// look finds no home in use, logged "home_credentials_purged"); the overflow look on its own
// thread "overflow-look" while overflow machines are named (one at a time in the process); then
// the dispatched runs' deadlines, ends and repeated stops; last the stops spooled while no service
// ran, each sent through the operation runner as the agent's stop hook would have sent it (its file
// removed unless the recovery records could not be read; kept while no runner is installed).
// Thread-safety: runs on the pass's task; both steps block on the file system in their bridged
// calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr int64_t kPurgeGapSecs = 300;

// The gate of the purge (one per process): open at most every five minutes (a clock set back
// waits until it is five minutes past the last run again), and never again once a look found no
// home in use.
struct PurgeGate {
  std::atomic<bool> finished{false};
  std::atomic<int64_t> last_run{0};
  // True when the purge runs at `now`, which then becomes its last run.
  bool open(int64_t now);
};

Task<bool> run_housekeeping(PassContext& pass);

}  // namespace lanternwick
