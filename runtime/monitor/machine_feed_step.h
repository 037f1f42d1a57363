// The monitor pass's machine-feed step: while the feed is on or seats are still lent out, at most
// once a minute, it carries out the feed's plan (runtime/monitor/machine_feed_plan) one move at a
// time through the service's operation runner: a lend becomes a delegated `send_account` to the
// machine's group, a recall a `recall_account`. Then, under the step lock "balance", the
// bookkeeping brings the feed's loans in "balancing.json" up to date (new loans, seats back, the
// last send or failed send per machine, renewed leases of seats still needed) and appends one
// "machine_feed" row per move to "balancing.jsonl".
//
//   co_await run_machine_feed_step(runtime, now);
//
// Thread-safety: one pass at a time (the monitor); file and store work on the blocking bridge, no
// lock held across an operation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "async/async_runtime.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"
#include "runtime/monitor/machine_feed_plan.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

struct MachineFeedResult {
  MachineMove move;
  bool done = false;
};

// Whether a seat lent to `machine` is still wanted there, going by its remote usage record: with
// no usable record (none, no reading, or 3 or more failures) undecided. `uncovered` counts the
// accounts of the machine's group with room there other than the `given` ones.
struct LendNeed {
  enum class Decision { needed, not_needed, undecided };
  Decision decision = Decision::undecided;
  uint64_t uncovered = 0;
};
LendNeed lend_still_needed(const Snapshot& snapshot, const Machine& machine, const MachineRead* read, bool critical,
                           const std::vector<std::string>& given, int64_t lookahead, int64_t now);

// Records the results in the balancing settings and the journal. Blocking; the caller holds the
// step lock "balance".
void machine_feed_bookkeeping(RuntimeState& runtime, const std::vector<MachineFeedResult>& results,
                              const Snapshot& snapshot, const RemoteUsage& remote, int64_t now);

// The time of the last run is the runtime state's `machine_feed_ran_at`, shared by the service's
// passes.
Task<void> run_machine_feed_step(RuntimeState& runtime, int64_t now);

}  // namespace lanternwick
