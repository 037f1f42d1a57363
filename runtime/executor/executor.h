// The executor: the one routine that carries out any operation and builds its answer. It is
// given the store the caller holds open, the data folder and, when the account service runs in
// this process, the runtime state. It chooses the per-operation access to the person's own
// sign-ins, dispatches on the variant at one point (every variant has its arm) and gives one JSON
// answer or one message for the person.
// Thread-safety: any number of runs may be in flight at once, each owning its operation.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "async/async_runtime.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"
#include "async/task_context.h"

namespace lanternwick {

namespace executor_message {
inline constexpr char kOperationUnavailable[] = "Operation unavailable.";
}  // namespace executor_message

// The access to the sign-ins the agents' own tools keep that an operation gets: the runtime's
// (`runtime_external_sign_ins`).
ExternalSignInServices select_native_sign_in_access(const RuntimeState* runtime, const std::filesystem::path& data_dir);

// Carries out `operation`. `runtime` is null on the road of a process that does not own the
// store: operations that need the running service then refuse with their own texts. The arms'
// store, file and credential calls run through the blocking bridge with `context` as the step's
// task context, so the request's measurement hooks see them. A change that moved the store's published snapshot republishes the running proxy's route tables
// (`publish_route_tables`) before it answers.
Task<Result<json::Value>> execute_operation(Operation operation, std::shared_ptr<AccountStore> store,
                                            std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                            const TaskContext& context = {});

}  // namespace lanternwick
