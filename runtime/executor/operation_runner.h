// Where the running service carries out an operation. `run_window_operation` is the one entry
// for the window's commands and the control channel: it takes off a `revealed` wrapper, refuses
// an operation this build does not carry or one that would store a hidden-name marker, runs the
// operation through `run_operation`, and hides isolated names in the answer unless the operation
// passes them or was revealed. `run_operation` decides the road: direct operations run at once;
// store-changing ones run one at a time under the runtime's operation lock; a start that spends
// (`spend_gate_subject`) first takes the paid-start lock and passes the spend gate, and runs
// inside a paid-start scope, in which nested store-changing runs re-check the decided key
// binding instead of deciding again.
// Thread-safety: any number of calls may run at once on the runtime's workers.
#pragma once

#include <memory>

#include "base/json/json_value.h"
#include "base/result.h"
#include "async/async_runtime.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"
#include "async/task_context.h"

namespace lanternwick {

// `context` is the request's task context, handed to the executor's bridged steps.
Task<Result<json::Value>> run_operation(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                        TaskContext context = {});

Task<Result<json::Value>> run_window_operation(Operation operation, std::shared_ptr<RuntimeState> runtime,
                                               TaskContext context = {});

// The answer with isolated names hidden, read from a fresh copy of `store`; unchanged when the
// store cannot be read or nothing is isolated.
Result<json::Value> hide_isolated_names(Result<json::Value> answer, const AccountStore& store);

}  // namespace lanternwick
