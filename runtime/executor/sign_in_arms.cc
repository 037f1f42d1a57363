#include "runtime/executor/sign_in_arms.h"

#include "async/blocking.h"
#include "core/accounts/account_credentials.h"
#include "runtime/handlers/launch_handlers.h"
#include "runtime/handlers/spend_gate.h"
#include "runtime/handlers/spend_gate_subject.h"
#include "runtime/sessions/launch_scope.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/monitor/account_renewal.h"
#include "runtime/monitor/renewal_pass.h"
#include "runtime/monitor/sign_in_adoption.h"

namespace lanternwick {
namespace {

// A renewal is urgent when the sign-in expires within four hours, or already has.
constexpr int64_t kUrgentRenewalWindow = 14'400;

RenewalServices renewal_with(const std::shared_ptr<AccountStore>& store, std::shared_ptr<RenewalContext> context,
                             const ExternalSignInServices& native) {
  RenewalServices services;
  services.store = store;
  services.context = std::move(context);
  services.own = native;
  services.clock = &store->clock();
  return services;
}

// The renewal an operation waits for: the service's, or without the service a renewal state of
// the operation's own, read from the data folder, from which no refresh starts.
RenewalServices arm_renewal(const std::shared_ptr<AccountStore>& store, RuntimeState* runtime,
                            const std::filesystem::path& data_dir, const ExternalSignInServices& native,
                            const TaskContext& context) {
  if (runtime) return renewal_with(store, runtime->renewal(), native);
  std::shared_ptr<RenewalContext> own = run_blocking(context, [&] { return standalone_renewal_state(data_dir); });
  return renewal_with(store, std::move(own), native);
}

}  // namespace

RenewalServices operation_renewal(const std::shared_ptr<AccountStore>& store, RuntimeState& runtime,
                                  const ExternalSignInServices& native) {
  return renewal_with(store, runtime.renewal(), native);
}

Task<void> renew_before_isolated_launch(const std::shared_ptr<AccountStore>& store, RuntimeState& runtime,
                                        const ExternalSignInServices& native, std::string account_id,
                                        const TaskContext& context) {
  const RenewalServices renewal = operation_renewal(store, runtime, native);
  co_await monitor_renewal_step(renewal, runtime.step_lock());
  const bool urgent = run_blocking(context, [&] {
    const Result<Credential> credential = read_account_credential(*store, account_id);
    return credential.ok() && credential->expires_at &&
           *credential->expires_at < store->clock().unix_now_secs() + kUrgentRenewalWindow;
  });
  if (co_await renew_account_now(renewal, account_id, urgent) == RenewalResult::renewed) {
    run_blocking(context, [&] { adopt_external_sign_in(renewal, account_id); });
  }
}

Task<Result<json::Value>> capture_current_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::CaptureCurrent request, const TaskContext& context) {
  const Status begun = run_blocking(context, [&] { return begin_capture_current(*store, native, request); });
  if (!begun.ok()) co_return begun.error();
  if (request.provider == Provider::claude) {
    const RenewalServices renewal = arm_renewal(store, runtime.get(), data_dir, native, context);
    StepLock own_step_lock(store->clock());
    co_await monitor_renewal_step(renewal, runtime ? runtime->step_lock() : own_step_lock);
  }
  co_return run_blocking(context, [&] { return finish_capture_current(*store, native, runtime.get(), request); });
}

Task<Result<json::Value>> activate_native_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                              std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                              op::ActivateNative request, const TaskContext& context) {
  const Result<bool> given = run_blocking(context, [&] { return begin_activate_native(*store, native, request); });
  if (!given.ok()) co_return given.error();
  const RenewalServices renewal = arm_renewal(store, runtime.get(), data_dir, native, context);
  StepLock own_step_lock(store->clock());
  co_await monitor_renewal_step(renewal, runtime ? runtime->step_lock() : own_step_lock);
  if (co_await renew_account_now(renewal, request.id, false) == RenewalResult::sign_in_ended) {
    co_return Error{kSignInEnded};
  }
  (void)co_await learn_claude_profile(renewal, request.id, false);
  co_return run_blocking(context, [&] {
    return finish_activate_native(*store, native, runtime.get(), renewal.context.get(), request, *given);
  });
}

Task<Result<json::Value>> launch_arm(std::shared_ptr<AccountStore> store, std::filesystem::path data_dir,
                                     std::shared_ptr<RuntimeState> runtime, ExternalSignInServices native,
                                     op::Launch request, const TaskContext& context) {
  const Result<ProxyBinding> proxy = run_blocking(context, [&] { return begin_launch(runtime.get(), *store, request); });
  if (!proxy.ok()) co_return proxy.error();
  // A paid start passes the spend gate; the checked folder serves the gate only.
  Result<std::optional<SpendGateSubject>> subject =
      run_blocking(context, [&] { return spend_gate_subject(*store, data_dir, request); });
  if (!subject.ok()) co_return subject.error();
  if (*subject) {
    std::optional<std::string> refusal = co_await spend_gate_timer(store, data_dir, (*subject)->folder, std::nullopt,
                                                                   (*subject)->paid_kind(), context);
    if (refusal) co_return Error{*refusal};
  }
  // A renewal that fails leaves the launch to judge the sign-in it finds.
  if (request.mode == "isolated") co_await renew_before_isolated_launch(store, *runtime, native, request.id, context);
  co_return run_blocking(context, [&] { return run_launch(*store, data_dir, *proxy, request, launch_scope_of(context)); });
}

}  // namespace lanternwick
