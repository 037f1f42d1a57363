#include "runtime/handlers/spend_gate_subject.h"

#include <utility>

#include "base/utf8.h"
#include "core/accounts/account_selection.h"
#include "runtime/handlers/continue_checks.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/sessions/launch_admission.h"

namespace lanternwick {
namespace {

bool is_paid_agent(std::string_view id) { return id == "opencode" || id == "hermes"; }

Result<std::optional<SpendGateSubject>> subject_for(const std::filesystem::path& data_dir, const std::string& folder,
                                                    bool api_key_account) {
  LW_ASSIGN_OR_RETURN(std::string checked, check_project_folder(data_dir, folder));
  return std::optional<SpendGateSubject>(SpendGateSubject{std::move(checked), std::nullopt, api_key_account});
}

}  // namespace

Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const op::Launch& launch) {
  using None = std::optional<SpendGateSubject>;
  if (!launch.in_place && !launch.args.empty()) return None();
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  bool api_key = false;
  if (!is_paid_agent(launch.id)) {
    const Account* account = find_account_by_id(snapshot.accounts, launch.id);
    if (account == nullptr || account->kind != AccountKind::api_key) return None();
    api_key = true;
  }
  return subject_for(data_dir, launch.working_directory, api_key);
}

Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const op::LaunchAgent& agent) {
  switch (agent.via) {
    case op::AgentVia::openrouter: return subject_for(data_dir, agent.working_directory, false);
    case op::AgentVia::proxy: {
      const std::optional<Account> selected = selected_account(store, Provider::claude, agent.pool);
      if (!selected || selected->kind != AccountKind::api_key) return std::optional<SpendGateSubject>();
      return subject_for(data_dir, agent.working_directory, true);
    }
    case op::AgentVia::anthropic: break;
  }
  return std::optional<SpendGateSubject>();
}

Result<std::optional<SpendGateSubject>> spend_gate_subject(RuntimeState& runtime, Operation& operation) {
  AccountStore& store = *runtime.store();
  const std::filesystem::path data_dir = runtime.data_dir();
  op::Continue* next = operation.get<op::Continue>();
  if (next == nullptr) return spend_gate_subject(store, data_dir, std::as_const(operation));
  if (next->id.empty()) {
    LW_ASSIGN_OR_RETURN(next->id, choose_continue_target(data_dir, runtime, next->workflow_id, next->working_directory,
                                                         store.clock().unix_now_secs()));
  }
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  bool api_key = false;
  if (!is_paid_agent(next->id)) {
    const Account* account = find_account_by_id(snapshot.accounts, next->id);
    if (account == nullptr || account->kind != AccountKind::api_key) return std::optional<SpendGateSubject>();
    api_key = true;
  }
  LW_ASSIGN_OR_RETURN(const std::filesystem::path folder,
                      continue_with_agent(store, data_dir, next->workflow_id, next->id, next->working_directory));
  const std::string folder_text = utf8_lossy(folder.native());
  LW_RETURN_IF_ERROR(continue_route_check(store, next->id, folder_text));
  return std::optional<SpendGateSubject>(SpendGateSubject{folder_text, next->workflow_id, api_key});
}

Result<std::optional<SpendGateSubject>> spend_gate_subject(AccountStore& store, const std::filesystem::path& data_dir,
                                                           const Operation& operation) {
  if (const auto* launch = operation.get<op::Launch>()) return spend_gate_subject(store, data_dir, *launch);
  if (const auto* agent = operation.get<op::LaunchAgent>()) return spend_gate_subject(store, data_dir, *agent);
  return std::optional<SpendGateSubject>();
}

}  // namespace lanternwick
