// The executor walk of one stuck workflow: the chain's executors tried in order under the
// process-wide paid-start lock. A refused executor is passed over with its word; a paid one (Hermes
// or OpenCode on the OpenRouter key, an API-key account) first passes the spend verdict, drawing
// its wait from the walk's shared time budget; the first that gets through runs `continue` for the
// workflow through the operation runner, in a launch scope of the surface "fallback" and a
// paid-start scope (holding the pass, or no pass for an unpaid step), behind the disk-floor
// admission unless open hand-overs make it run in place. The outcome word, the steps that did not
// take the work and the one that did come back to the chain walk, which records them.
// Thread-safety: runs on the runtime's workers; file and store work goes through the blocking
// bridge. Holds `paid_start_lock` from its start to its end and never takes it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "core/limits/fallback_routes.h"
#include "core/limits/walk_outcome.h"
#include "core/records/snapshot.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// An error text that begins so means the work was offered but its session did not start.
inline constexpr char kOfferedPrefix[] = "Offered ";

struct ExecutorWalk {
  std::string workflow;
  std::string folder;  // the workflow's checkout
  std::vector<ExecutorRoute> routes;
  std::shared_ptr<const Snapshot> snapshot;
  bool handovers_open = false;
  int64_t pass_time = 0;
};

// Never fails: every problem becomes a step's reason or the outcome.
Task<ExecutorWalkResult> run_executor_walk(std::shared_ptr<RuntimeState> runtime, ExecutorWalk walk,
                                           TimeBudget& budget);

}  // namespace lanternwick
