#include "runtime/executor/sign_in_arms.h"

#include "async/blocking.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/monitor/account_renewal.h"

namespace lanternwick {
namespace {

// The service's renewal tables with the operation's own access to the agents' sign-ins.
RenewalServices operation_renewal(const std::shared_ptr<AccountStore>& store, RuntimeState& runtime,
                                  const ExternalSignInServices& native) {
  RenewalServices services;
  services.store = store;
  services.context = runtime.renewal();
  services.own = native;
  services.clock = &store->clock();
  return services;
}

}  // namespace

Task<Result<json::Value>> capture_current_arm(std::shared_ptr<AccountStore> store,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::CaptureCurrent request, const TaskContext& context) {
  if (!runtime) co_return run_blocking(context, [&] { return run_capture_current(*store, native, nullptr, request); });
  const Status begun = run_blocking(context, [&] { return begin_capture_current(*store, native, request); });
  if (!begun.ok()) co_return begun.error();
  if (request.provider == Provider::claude) {
    co_await monitor_renewal_step(operation_renewal(store, *runtime, native), runtime->step_lock());
  }
  co_return run_blocking(context, [&] { return finish_capture_current(*store, native, runtime.get(), request); });
}

Task<Result<json::Value>> activate_native_arm(std::shared_ptr<AccountStore> store,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::ActivateNative request, const TaskContext& context) {
  if (!runtime) co_return run_blocking(context, [&] { return run_activate_native(*store, native, nullptr, request); });
  const Result<bool> given = run_blocking(context, [&] { return begin_activate_native(*store, native, request); });
  if (!given.ok()) co_return given.error();
  const RenewalServices renewal = operation_renewal(store, *runtime, native);
  co_await monitor_renewal_step(renewal, runtime->step_lock());
  if (co_await renew_account_now(renewal, request.id, false) == RenewalResult::sign_in_ended) {
    co_return Error{kSignInEnded};
  }
  (void)co_await learn_claude_profile(renewal, request.id, false);
  co_return run_blocking(context, [&] { return finish_activate_native(*store, native, runtime.get(), request, *given); });
}

}  // namespace lanternwick
