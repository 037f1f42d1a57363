#include "runtime/handlers/project_apply.h"

#include <variant>
#include <vector>

#include "core/accounts/account_edits.h"
#include "core/accounts/credential_renewal.h"
#include "core/organizations/folder_rules.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/store/store_events.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"

namespace lanternwick {
namespace {

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }
json::Value provider_word(Provider p) { return text(provider_name(p)); }

constexpr char kNoRule[] =
    "No group rule for this folder. Lanternwick keeps its current selection and automatic switching.";
constexpr char kRuleExpired[] =
    "The group's rule has expired. Lanternwick keeps its current selection and automatic switching.";
constexpr char kRulePaused[] =
    "The group's rule is paused. Lanternwick keeps its current selection and automatic switching.";
constexpr char kAccountGone[] = "The rule's account no longer exists. Remove or edit the rule.";
constexpr char kIsolated[] =
    "This session is isolated to one account; group rules do not change it. Launch a managed session to follow "
    "rules.";
constexpr char kManagedNotCli[] =
    "This rule changes the ordinary Claude Code login, and this session runs through Lanternwick's proxy. Nothing "
    "was changed.";
constexpr char kNativeNotManaged[] =
    "This rule routes managed sessions, and this session signs in natively. Launch a managed session to use it.";
constexpr char kNeedsGlobal[] =
    "This rule changes the Claude Code login for every ordinary claude session on this machine. Call again with "
    "global: true to apply it.";

// What one provider's entry comes to, and whether it changed something that the event records.
struct Outcome {
  json::Value result;
  bool changed = false;
};

Outcome managed_outcome(AccountStore& store, const Snapshot& s, const FolderRules& entry, const Account& account,
                        const op::ManagedSession& session, int64_t now) {
  const ProjectRule& rule = *entry.effective;
  if (rule.target != "managed") return {apply_result(entry.provider, "other_session", &account, kManagedNotCli)};
  if (session.pool != account.pool) {
    return {apply_result(entry.provider, "other_pool", &account,
                         "This session routes group " + session.pool + "; the rule's account is in group " +
                             account.pool + ". Launch a managed session in group " + account.pool + " to use it.")};
  }
  auto route = s.routes.find(route_key(entry.provider, account.pool));
  if (route != s.routes.end() && route->second == account.id) {
    return {apply_result(entry.provider, "already_in_effect", &account,
                         account.label + " already handles the next request in group " + account.pool + ".")};
  }
  if (Status selected = select_account_quietly(store, entry.provider, account.pool, account.id, now); !selected.ok()) {
    return {apply_result(entry.provider, "failed", &account, selected.message())};
  }
  return {apply_result(entry.provider, "selected", &account,
                       account.label + " handles the next request in group " + account.pool +
                           ". A response already streaming keeps its account."),
          true};
}

// Whether Claude Code's own sign-in is readable and is the rule's account.
bool claude_code_signs_in_as(AccountStore& store, const ExternalSignInServices& native, const Account& account) {
  if (!native.read_current_sign_in) return false;
  auto current = native.read_current_sign_in(Provider::claude);
  if (!current.ok()) return false;
  auto found = find_account_by_identity(store, Provider::claude, account.pool, current->identity);
  return found.ok() && found->has_value() && (*found)->id == account.id;
}

Outcome native_outcome(AccountStore& store, RuntimeState* runtime, const ExternalSignInServices& native,
                       const FolderRules& entry, const Account& account, bool global, int64_t now) {
  if (entry.effective->target == "managed") {
    return {apply_result(entry.provider, "other_session", &account, kNativeNotManaged)};
  }
  if (claude_code_signs_in_as(store, native, account)) {
    return {apply_result(entry.provider, "already_in_effect", &account,
                         "Claude Code already signs in as " + account.label + ".")};
  }
  if (!global) return {apply_result(entry.provider, "needs_global", &account, kNeedsGlobal)};
  RenewalContext* renewal = runtime ? runtime->renewal().get() : nullptr;
  if (Status activated = activate_account(store, account.id, std::nullopt, native, renewal, false); !activated.ok()) {
    return {apply_result(entry.provider, "failed", &account, activated.message())};
  }
  if (runtime) {
    if (native.clear_native_sign_in_cache) native.clear_native_sign_in_cache();
    runtime->forget_current_accounts();
    if (account.external_identity) runtime->remember_recent_value(account.external_identity->account_id, now);
  }
  return {apply_result(entry.provider, "activated", &account,
                       "Claude Code now signs in as " + account.label +
                           " for every ordinary claude session. Running sessions may keep their account until they "
                           "reload credentials."),
          true};
}

std::optional<Provider> session_provider(const op::Session& session) {
  return std::visit([](const auto& mode) -> std::optional<Provider> { return mode.provider; }, session.mode);
}

}  // namespace

json::Value write_session_mode(const op::Session& session) {
  if (const auto* managed = std::get_if<op::ManagedSession>(&session.mode)) {
    return sorted_object(
        {{"mode", text("managed")}, {"pool", text(managed->pool)}, {"provider", provider_word(managed->provider)}});
  }
  if (const auto* isolated = std::get_if<op::IsolatedSession>(&session.mode)) {
    return sorted_object({{"account_id", text(isolated->account_id)},
                          {"mode", text("isolated")},
                          {"provider", provider_word(isolated->provider)}});
  }
  const auto& native = std::get<op::NativeSession>(session.mode);
  return sorted_object(
      {{"mode", text("native")}, {"provider", native.provider ? provider_word(*native.provider) : json::Value()}});
}

json::Value apply_result(Provider provider, std::string_view action, const Account* account, std::string_view message) {
  return sorted_object({{"account", account ? account_view(*account) : json::Value()},
                        {"action", text(action)},
                        {"message", text(message)},
                        {"provider", provider_word(provider)}});
}

Result<json::Value> run_apply_project(AccountStore& store, RuntimeState* runtime, const ExternalSignInServices& native,
                                      const std::string& folder, const op::Session& session, bool global) {
  const int64_t now = std::max<int64_t>(store.clock().unix_now_secs(), 0);
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(auto resolved, resolve_folder_rules(store, folder, now));
  const std::optional<Provider> asked = session_provider(session);
  const bool any_provider = std::holds_alternative<op::NativeSession>(session.mode) && !asked;
  json::Value::Items results;
  for (const FolderRules& entry : resolved) {
    if (!any_provider && asked != entry.provider) continue;
    if (!entry.effective) {
      if (!entry.nearest) results.push_back(apply_result(entry.provider, "no_rule", nullptr, kNoRule));
      else if (entry.nearest->enabled) results.push_back(apply_result(entry.provider, "rule_expired", nullptr, kRuleExpired));
      else results.push_back(apply_result(entry.provider, "rule_paused", nullptr, kRulePaused));
      continue;
    }
    const Account* account = find_account(s, entry.effective->account_id);
    if (!account) {
      results.push_back(apply_result(entry.provider, "failed", nullptr, kAccountGone));
      continue;
    }
    Outcome outcome;
    if (std::holds_alternative<op::IsolatedSession>(session.mode)) {
      outcome.result = apply_result(entry.provider, "other_session", account, kIsolated);
    } else if (const auto* managed = std::get_if<op::ManagedSession>(&session.mode)) {
      outcome = managed_outcome(store, s, entry, *account, *managed, now);
    } else {
      outcome = native_outcome(store, runtime, native, entry, *account, global, now);
    }
    if (outcome.changed) LW_RETURN_IF_ERROR(append_store_event(store, "project_rule", account->id, "applied"));
    results.push_back(std::move(outcome.result));
  }
  return sorted_object({{"path", text(folder)},
                        {"results", json::Value::array(std::move(results))},
                        {"session", write_session_mode(session)}});
}

}  // namespace lanternwick
