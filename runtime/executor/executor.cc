#include "runtime/executor/executor.h"

#include "core/credentials/credential_rules.h"
#include "core/files/data_folder.h"
#include "core/accounts/store_accounts.h"
#include "runtime/handlers/account_handlers.h"
#include "async/blocking.h"
#include "runtime/state/credential_choice.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {

Result<Credential> NativeSignInAccess::read_current(Provider) const {
  if (form_ == Form::refusing) return Error{kOwnSignInOffRefusal};
  return Error{executor_message::kExternalUnavailable};
}

Status NativeSignInAccess::write_native(Provider, const Credential&) const {
  if (form_ == Form::refusing) return Error{kOwnSignInOffRefusal};
  return Error{executor_message::kActivationCancelled};
}

Result<std::vector<Credential>> NativeSignInAccess::read_claude_swap_profiles() const {
  return Error{executor_message::kSwapProfilesNotFound};
}

NativeSignInAccess select_native_sign_in_access(const RuntimeState* runtime, const std::filesystem::path& data_dir) {
  const bool off = runtime ? runtime->own_sign_in_off() : own_sign_in_off(data_dir.string());
  return NativeSignInAccess(off ? NativeSignInAccess::Form::refusing : NativeSignInAccess::Form::unavailable);
}

namespace {

// What every arm gets: the store, the data folder, the runtime state (null without the running
// service) and the frame's access to the person's own sign-ins.
struct Frame {
  std::shared_ptr<AccountStore> store;
  std::filesystem::path data_dir;
  std::shared_ptr<RuntimeState> runtime;
  NativeSignInAccess native;
};

using Answer = Result<json::Value>;

Answer arm(Frame& f, op::Snapshot&) { return snapshot_answer(*f.store, f.data_dir); }

Answer arm(Frame& f, op::Status&) { return status_answer(f.runtime.get(), f.data_dir); }

Answer arm(Frame& f, op::MonitorStatus&) { return monitor_status_answer(f.runtime.get(), *f.store); }

Answer arm(Frame& f, op::Add& add) {
  // The store words every storage failure alike; say what to do when no storage is in place.
  if (auto refusal = unavailable_storage_message(*f.store->credentials().storage)) return Error{*refusal};
  auto credential = parse_sign_in_credential(add.provider, add.kind, add.secret);
  if (!credential.ok()) return credential.error();
  SaveAccountRequest request;
  request.label = add.label;
  request.provider = add.provider;
  request.kind = add.kind;
  request.pool = add.pool;
  request.credential = std::move(*credential);
  auto saved = save_account(*f.store, request);
  if (!saved.ok()) return saved.error();
  return account_value(*saved);
}

// The entries take `revealed` off before the executor; one that reaches it is refused.
Answer arm(Frame&, op::Revealed&) { return Error{executor_message::kOperationUnavailable}; }

// The arms this build does not carry. The entries refuse these operations before anything is
// locked or read; a nested run that reaches one gets the same refusal.
template <class Variant>
Answer arm(Frame&, Variant&) {
  return Error{kNotInThisBuild};
}

// The one dispatch point: every variant has its case, and no default.
Answer dispatch(Frame& frame, Operation& operation) {
  switch (operation.index()) {
#define LW_ARM_(index, wire, Name, ...) \
  case index:                           \
    return arm(frame, *operation.get<op::Name>());
#define LW_ARM_FIELD_(...)
    LW_OPERATION_VARIANTS(LW_ARM_, LW_ARM_, LW_ARM_FIELD_, LW_ARM_FIELD_)
#undef LW_ARM_
#undef LW_ARM_FIELD_
  }
  return Error{executor_message::kOperationUnavailable};
}

}  // namespace

Task<Result<json::Value>> execute_operation(Operation operation, std::shared_ptr<AccountStore> store,
                                            std::filesystem::path data_dir, std::shared_ptr<RuntimeState> runtime,
                                            const TaskContext& context) {
  if (operation.empty()) co_return Error{executor_message::kOperationUnavailable};
  Frame frame{std::move(store), data_dir, runtime, select_native_sign_in_access(runtime.get(), data_dir)};
  co_return run_blocking(context, [&] { return dispatch(frame, operation); });
}

}  // namespace lanternwick
