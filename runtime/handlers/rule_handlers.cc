#include "runtime/handlers/rule_handlers.h"

#include "core/organizations/folder_rules.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_handlers.h"

namespace lanternwick {
namespace {

json::Value text(const std::string& s) { return json::Value::string(s); }

std::string_view rule_state(const ProjectRule& rule, int64_t now) {
  if (!rule.enabled) return "paused";
  if (rule.expires_at && *rule.expires_at <= now) return "expired";
  return "active";
}

json::Value optional_view(const Snapshot& s, const std::optional<ProjectRule>& rule, int64_t now) {
  return rule ? project_rule_view(s, *rule, now) : json::Value();
}

}  // namespace

json::Value project_rule_view(const Snapshot& s, const ProjectRule& rule, int64_t now) {
  const Account* account = find_account(s, rule.account_id);
  return sorted_object({{"path", text(rule.path)},
                        {"provider", text(std::string(provider_name(rule.provider)))},
                        {"target", text(rule.target)},
                        {"enabled", json::Value::boolean(rule.enabled)},
                        {"state", text(std::string(rule_state(rule, now)))},
                        {"created_at", json::Value::signed_integer(rule.created_at)},
                        {"expires_at", rule.expires_at ? json::Value::signed_integer(*rule.expires_at) : json::Value()},
                        {"account", account ? account_view(*account) : json::Value()}});
}

Result<json::Value> run_resolve_project(AccountStore& store, const std::string& path, int64_t now) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(auto resolved, resolve_folder_rules(store, path, now));
  json::Value::Items rules;
  for (const auto& entry : resolved) {
    json::Value in_effect;
    if (entry.effective) {
      const Account* account = find_account(s, entry.effective->account_id);
      bool follows = false;
      if (entry.effective->target == "managed" && account) {
        auto route = s.routes.find(route_key(account->provider, account->pool));
        follows = route != s.routes.end() && route->second == account->id;
      }
      in_effect = json::Value::boolean(follows);
    }
    rules.push_back(sorted_object({{"provider", text(std::string(provider_name(entry.provider)))},
                                   {"effective", optional_view(s, entry.effective, now)},
                                   {"nearest", optional_view(s, entry.nearest, now)},
                                   {"managed_route_in_effect", std::move(in_effect)}}));
  }
  const Project* group = resolve_group_for_folder(s, path);
  return sorted_object({{"path", text(path)},
                        {"rules", json::Value::array(std::move(rules))},
                        {"project", group ? project_view(s, *group) : json::Value()}});
}

}  // namespace lanternwick
