// The operations that save Claude Code's sign-in or put a saved one in its place, with the
// sign-in renewals that the running service makes them wait for: `capture_current` waits for the
// renewal of Claude Code's own sign-in before it reads it (so a renewal already made from the live
// refresh token is what gets saved); `activate_native` waits for that too, then renews the
// account's sign-in when it is due and learns its Claude profile before the activation's own
// refusals and the switch. Without the service (`runtime` null) both run the same steps with a
// renewal state of the operation's own (`standalone_renewal_state`: it knows the sign-ins found
// ended from the data folder's "renewal-state.json" and starts no refresh) and a step lock of
// their own.
// `launch` renews an isolated launch's account the same way before it starts. The renewals run
// without a time limit of their own (each bounds its network requests).
// Runs on the caller's loop; the blocking halves go through the blocking bridge with `context`.
#pragma once

#include <filesystem>
#include <memory>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/external/external_sign_ins.h"
#include "core/store/account_store.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The service's renewal tables with the operation's own access to the agents' sign-ins.
RenewalServices operation_renewal(const std::shared_ptr<AccountStore>& store, RuntimeState& runtime,
                                  const ExternalSignInServices& native);

// The renewal an isolated launch of `account_id` waits for: the monitor's renewal of Claude
// Code's own sign-in, then the account's (forced when it expires within four hours); one that
// renewed keeps Claude Code's own sign-in when that now holds a newer one of the account
// (`adopt_external_sign_in`). Nothing of it fails: the launch judges the sign-in it finds.
Task<void> renew_before_isolated_launch(const std::shared_ptr<AccountStore>& store, RuntimeState& runtime,
                                        const ExternalSignInServices& native, std::string account_id,
                                        const TaskContext& context);

// `native`: the operation's access to the agents' own sign-ins; the renewals use it too.
Task<Result<json::Value>> capture_current_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::CaptureCurrent request, const TaskContext& context = {});
Task<Result<json::Value>> activate_native_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::ActivateNative request, const TaskContext& context = {});
// `launch`: its checks, then for an isolated launch the renewal of Claude Code's own sign-in and
// of the account's (forced when it expires within four hours), then the launch.
Task<Result<json::Value>> launch_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                     std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                     op::Launch request, const TaskContext& context = {});

}  // namespace lanternwick
