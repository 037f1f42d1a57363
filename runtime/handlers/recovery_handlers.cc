#include "runtime/handlers/recovery_handlers.h"

#include <system_error>

#include "core/accounts/account_credentials.h"
#include "core/log/event_log.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/stop_spool.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/login_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/sessions/recovery.h"
#include "runtime/state/busy_accounts.h"

namespace lanternwick {
namespace {

RecoveryAccounts gather_accounts(RuntimeState& runtime, AccountStore& store, const Snapshot& snapshot, int64_t now) {
  const std::vector<std::string> usage_state = runtime.seen_credentials()->collect_ended_sign_ins(store);
  return recovery_accounts(runtime.limit_evidence(), snapshot, usage_state, now);
}

bool saved(const Snapshot& snapshot, const std::string& id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return true;
  }
  return false;
}

// The account the stopped session ran on: its limit evidence first, then, outside any group, the
// account Claude Code is signed in to, else the account the group's Claude route selects, else the
// first enabled Claude account that signs in by OAuth and serves the group.
Result<std::optional<std::string>> hook_account(RuntimeState& runtime, const ExternalSignInServices& native,
                                                const Snapshot& snapshot, const std::string& session,
                                                const std::string& directory) {
  // A map that a holder left half changed is not trusted.
  const std::optional<Binding> binding = [&]() -> std::optional<Binding> {
    auto sessions = runtime.limit_evidence().sessions.lock();
    if (sessions.poisoned()) return std::nullopt;
    auto found = sessions->find(session);
    if (found == sessions->end()) return std::nullopt;
    return found->second;
  }();
  if (binding) {
    for (const std::string& id : binding->accounts) {
      if (saved(snapshot, id)) return std::optional<std::string>(id);
    }
  }
  const Project* group = nullptr;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(directory, error);
  if (!error && !directory.empty() && directory.front() == '/') group = resolve_group_for_folder(snapshot, canonical.string());
  if (group == nullptr) {
    LW_ASSIGN_OR_RETURN(json::Value current, cached_current_accounts(runtime, native));
    if (const json::Value* claude = current.find("claude"); claude != nullptr && claude->is_object()) {
      if (const json::Value* id = claude->find("account_id"); id != nullptr && id->is_string()) {
        if (saved(snapshot, id->as_string())) return std::optional<std::string>(id->as_string());
      }
    }
    return std::optional<std::string>();
  }
  // The group's selected Claude account while it is saved, else the first enabled Claude OAuth
  // account that serves the group, its own or shared into it.
  if (auto route = snapshot.routes.find("claude:" + group->pool); route != snapshot.routes.end()) {
    if (saved(snapshot, route->second)) return std::optional<std::string>(route->second);
  }
  for (const Account& a : snapshot.accounts) {
    if (a.enabled && a.provider == Provider::claude && a.kind == AccountKind::oauth &&
        account_serves_group(snapshot, a, group->pool)) {
      return std::optional<std::string>(a.id);
    }
  }
  return std::optional<std::string>();
}

std::string refusal_reason(const std::string& session, const std::string& directory) {
  if (!valid_stop_identifier(session)) return "invalid_session";
  if (!directory.empty() && directory.front() == '/') return "conflict";
  return "relative_folder";
}

}  // namespace

Result<json::Value> recovery_answer(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir,
                                    int64_t now) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const RecoveryAccounts accounts = gather_accounts(*runtime, store, snapshot, now);
  // The limited set first, then the status: both as of the same moment's tables.
  const std::set<std::string> limited = limited_account_set(*runtime, now);
  LW_ASSIGN_OR_RETURN(json::Value status, recovery_status(data_dir, snapshot, accounts, now));
  uint64_t awaiting_probe = 0;
  for (const std::string& id : accounts.limited) {
    if (!limited.contains(id)) ++awaiting_probe;
  }
  status.members().push_back({"limited_accounts", json::Value::unsigned_integer(limited.size())});
  status.members().push_back({"awaiting_post_limit_probe_accounts", json::Value::unsigned_integer(awaiting_probe)});
  status.members().push_back({"limits", json::Value::array(snapshot_limit_evidence(runtime->limit_evidence(), now))});
  return sorted_object(std::move(status.members()));
}

Result<json::Value> recovery_register_answer(RuntimeState* runtime, AccountStore& store,
                                             const std::filesystem::path& data_dir, const std::string& event,
                                             const std::string& session, const std::string& account,
                                             const std::string& directory, int64_t now) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_RETURN_IF_ERROR(recovery_register_command(data_dir, snapshot, event, session, account, directory, now));
  return sorted_object({{"registered", json::Value::boolean(true)}});
}

Result<json::Value> recovery_claim_answer(RuntimeState* runtime, AccountStore& store,
                                          const std::filesystem::path& data_dir, const std::string& event,
                                          const std::string& account, int64_t now) {
  if (runtime == nullptr) return Error{kNeedsRunningService};
  const std::vector<std::string> usage_state = runtime->seen_credentials()->collect_ended_sign_ins(store);
  LW_RETURN_IF_ERROR(load_account_credential(store, account));
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  const RecoveryAccounts accounts = recovery_accounts(runtime->limit_evidence(), snapshot, usage_state, now);
  const AgentProcesses processes = list_agent_processes(data_dir, store.clock());
  LW_ASSIGN_OR_RETURN(Wait claimed,
                      recovery_claim_command(data_dir, event, account, snapshot, accounts, processes, now, store.clock()));
  LW_ASSIGN_OR_RETURN(json::Value record, recovery_record_answer(claimed));
  return sorted_object({{"claimed", std::move(record)}, {"resumed", json::Value::boolean(false)}});
}

Result<json::Value> recovery_hook_answer(RuntimeState* runtime, AccountStore& store,
                                         const ExternalSignInServices& native, const std::filesystem::path& data_dir,
                                         const std::string& session, const std::string& directory, bool billing,
                                         int64_t now) {
  if (runtime == nullptr) {
    Status kept = spool_stop(data_dir, session, directory, billing, now);
    if (!kept.ok()) {
      log_event("recovery_hook", {{"result", "spool_failed"}});
      return kept.error();
    }
    log_event("recovery_hook", {{"result", "spooled"}});
    return sorted_object({{"registered", json::Value::boolean(false)}, {"spooled", json::Value::boolean(true)}});
  }
  LW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(std::optional<std::string> account, hook_account(*runtime, native, snapshot, session, directory));
  if (!account) {
    log_event("recovery_hook", {{"result", "no_account"}});
    return Error{spool_message::kNoAccount};
  }
  Result<HookStop> made = recovery_hook_command(data_dir, snapshot, session, *account, directory, billing, now);
  if (!made.ok()) {
    log_event("recovery_hook", {{"result", "refused"}, {"reason", refusal_reason(session, directory)}});
    return made.error();
  }
  const char* result = made->again ? "again" : "registered";
  log_event("recovery_hook", {{"result", result}});
  return sorted_object({{"registered", json::Value::boolean(true)},
                        {"event", json::Value::string(made->event)},
                        {"result", json::Value::string(result)}});
}

}  // namespace lanternwick
