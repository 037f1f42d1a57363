// The Kimi Code account operations: the account list with its usage sweep, the sign-ins (begin,
// state, finish, cancel, again), launch, rename and removal, and the two commands another machine
// runs when a sign-in moves (`kimi_receive`, `kimi_surrender`), with the Kimi branches of the send
// and the call back, whose commands reach the other machine only after it proved its key. The
// sweep and the finish await Kimi's answers on the caller's loop; every other step runs through
// the blocking bridge.
#pragma once

#include <filesystem>
#include <memory>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// True for the operations `kimi_operation` answers.
bool is_kimi_operation(const Operation& operation);

Task<Result<json::Value>> kimi_operation(Operation operation, std::shared_ptr<AccountStore> store,
                                         std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                         const TaskContext& context);

}  // namespace lanternwick
