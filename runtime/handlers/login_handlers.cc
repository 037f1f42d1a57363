#include "runtime/handlers/login_handlers.h"

#include "core/programs/login_path.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/operations/operation_variants.h"

namespace lanternwick {

Result<json::Value> signed_in_account_value(RuntimeState& runtime, const ExternalSignInServices& services,
                                            const FinishedOutcome& finished) {
  Result<Snapshot> snapshot = snapshot_copy(*runtime.store());
  const Account* shown = &finished.account;
  if (snapshot.ok()) {
    for (const Account& a : snapshot->accounts) {
      if (a.id == finished.account.id) shown = &a;
    }
  }
  LW_ASSIGN_OR_RETURN(json::Value view, account_value(*shown));
  json::Value::Members members = std::move(view.members());
  members.push_back({"login_cleanup", json::Value::string(finished.cleanup_done ? "done" : "pending")});
  members.push_back({"signed_in_again", json::Value::boolean(finished.signed_in_again)});
  if (snapshot.ok()) {
    if (const Project* group = organization_group_offer(*snapshot, *shown)) {
      bool in_cli = false;
      if (Result<json::Value> current = cached_current_accounts(runtime, services); current.ok()) {
        for (const char* tool : {"claude", "codex"}) {
          const json::Value* entry = current->find(tool);
          const json::Value* ids = entry != nullptr ? entry->find("account_ids") : nullptr;
          if (ids == nullptr || !ids->is_array()) continue;
          for (const json::Value& id : ids->items()) in_cli = in_cli || (id.is_string() && id.as_string() == shown->id);
          if (in_cli) break;
        }
      }
      if (in_cli) members.push_back({"in_cli", json::Value::boolean(true)});
      members.push_back({"organization_group", sorted_object({{"name", json::Value::string(group->name)},
                                                              {"pool", json::Value::string(group->pool)}})});
    }
    json::Value::Items warnings;
    for (auto& warning : explain_organization_mismatch(*snapshot, *shown)) warnings.push_back(std::move(warning));
    if (!warnings.empty()) members.push_back({"warnings", json::Value::array(std::move(warnings))});
  }
  return sorted_object(std::move(members));
}

SignInContext sign_in_context(RuntimeState& runtime) {
  SignInContext context;
  context.store = runtime.store().get();
  context.data_dir = runtime.data_dir();
  context.tables = &runtime.sign_ins();
  context.login_path = capture_login_path;
  return context;
}

Result<json::Value> run_begin_login(RuntimeState* runtime, const op::BeginLogin& request) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(BegunSignIn begun,
                      begin_login(sign_in_context(*runtime), request.provider, request.label, request.pool,
                                  request.headless));
  json::Value::Members members = {{"login_id", json::Value::string(begun.login_id)},
                                  {"message", json::Value::string(begun.message)}};
  if (begun.headless) members.push_back({"headless", json::Value::boolean(true)});
  return sorted_object(std::move(members));
}

Result<json::Value> run_login_status(RuntimeState* runtime, const op::LoginStatus& request) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(SignInStatus status, login_status(sign_in_context(*runtime), request.login_id));
  json::Value::Members members = {{"state", json::Value::string(std::string(sign_in_state_name(status.state)))}};
  if (status.manual_url) members.push_back({"manual_url", json::Value::string(*status.manual_url)});
  return sorted_object(std::move(members));
}

Result<json::Value> run_submit_login_code(RuntimeState* runtime, const op::SubmitLoginCode& request) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_RETURN_IF_ERROR(submit_login_code(sign_in_context(*runtime), request.login_id, request.code));
  return sorted_object({{"submitted", json::Value::boolean(true)}});
}

Result<json::Value> run_finish_login(RuntimeState* runtime, const ExternalSignInServices& services,
                                     const op::FinishLogin& request) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(FinishedOutcome finished, finish_login(sign_in_context(*runtime), request.login_id));
  // The accounts' sign-ins changed: what was read of the tools' own sign-ins and the kept
  // current-accounts answer are looked at again.
  if (services.clear_native_sign_in_cache) services.clear_native_sign_in_cache();
  runtime->forget_current_accounts();
  return signed_in_account_value(*runtime, services, finished);
}

Result<json::Value> run_cancel_login(RuntimeState* runtime, const op::CancelLogin& request) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_RETURN_IF_ERROR(cancel_login(sign_in_context(*runtime), request.login_id));
  return json::Value();
}

json::Value pending_logins_value(RuntimeState* runtime) {
  json::Value::Items logins;
  if (runtime != nullptr) {
    for (const PendingListing& row : pending_logins(sign_in_context(*runtime))) {
      logins.push_back(sorted_object({{"login_id", json::Value::string(row.login_id)},
                                      {"provider", json::Value::string(std::string(provider_name(row.provider)))},
                                      {"label", json::Value::string(row.label)},
                                      {"pool", json::Value::string(row.pool)},
                                      {"state", json::Value::string(std::string(sign_in_state_name(row.state)))}}));
    }
  }
  return sorted_object({{"logins", json::Value::array(std::move(logins))}});
}

}  // namespace lanternwick
