// Running an operation from a process that may not own the store (the command-line tool): the
// operation goes to the owner over the control channel; only when no owner runs does this process
// take the store itself and run it, retrying every 200 ms for up to 8 s while another instance
// holds the store's lock.
// Thread-safety: each call opens and closes what it uses; calls may run side by side.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"
#include "async/async_runtime.h"
#include "runtime/control/control_client.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

// One attempt in the owner, with one retry of a `launched` operation's inner operation when the
// owner is an earlier build that could not read the wrapper.
Task<ControlOutcome> forward_operation_to_owner(std::filesystem::path data_dir, Operation operation);

struct LocalRunTiming {
  std::chrono::milliseconds retry_every{200};
  std::chrono::milliseconds retry_for{8'000};
};

// The operation's answer from the owner, or from this process when no owner runs. A run here
// refuses an operation that may not be taken from outside the window before it takes the store.
Task<Result<json::Value>> perform_operation(Operation operation, std::filesystem::path data_dir,
                                            LocalRunTiming timing = {});

}  // namespace lanternwick
