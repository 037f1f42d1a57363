// `continue_to_console`, the runner's road: with open hand-overs on, the workflow is continued in
// place on this computer (a nested `continue`, isolated, whose session is to be offered), and the
// prepared session is offered as a hand-over that a console or the monitor's pass takes. The
// answer describes the offer. The executor's own arm for the operation refuses: only the runner
// carries it.
// Runs on the caller's loop; the offer goes through the blocking bridge after the nested run, so
// no operation lock is held while it is written.
#pragma once

#include <functional>
#include <memory>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kHandoversOff[] =
    "Open hand-overs in Orvane is off. Turn it on with lanternwick handovers set on, or continue without "
    "--to-console.";

// How the nested `continue` runs: the runner passes its own road, so this module needs nothing of
// the runner and the runner alone knows both.
using NestedRun = std::function<Task<Result<json::Value>>(Operation, std::shared_ptr<RuntimeState>, TaskContext)>;

// {"handover", "queued", "workflow", "agent", "folder", "offeredUntil"}, or the first error text.
Task<Result<json::Value>> continue_to_console(op::ContinueToConsole request, std::shared_ptr<RuntimeState> runtime,
                                              TaskContext context, NestedRun run_nested);

}  // namespace lanternwick
