#include "core/organizations/folder_rules.h"

#include <algorithm>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

bool is_rule_folder_text(const std::string& path) {
  return !path.empty() && path.size() <= 1024 && is_clean_text(path) && path[0] == '/';
}

bool same_place(const ProjectRule& rule, const std::string& path, Provider provider) {
  return rule.path == path && rule.provider == provider;
}

void sort_rules(std::vector<ProjectRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const ProjectRule& a, const ProjectRule& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.provider < b.provider;
  });
}

bool in_force(const ProjectRule& rule, int64_t now) { return rule.enabled && (!rule.expires_at || *rule.expires_at > now); }

}  // namespace

Result<ProjectRule> store_project_rule(AccountStore& store, const std::string& path, const std::string& account_id,
                                       const std::string& target, bool enabled, std::optional<int64_t> expires_at) {
  if (!is_rule_folder_text(path)) return Error{"Choose an absolute project folder."};
  const int64_t now = store.clock().unix_now_secs();
  if (expires_at && now >= *expires_at) return Error{"Choose an expiry in the future."};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  const Account* account = find_account(s, account_id);
  if (!account) return Error{"Account not found"};
  ProjectRule rule{.path = path, .account_id = account_id, .target = target, .enabled = enabled,
                   .created_at = now, .expires_at = expires_at};
  if (target == "managed") {
    rule.provider = account->provider;
  } else if (target == "claude_cli") {
    if (find_group(s, account->pool)) return Error{rule_message::kAccountInProject};
    if (account->provider != Provider::claude || account->kind != AccountKind::oauth) {
      return Error{"Native activation requires a Claude OAuth profile."};
    }
    if (!account->external_identity) return Error{"Capture or import this profile before native activation."};
    rule.provider = Provider::claude;
  } else {
    return Error{"Choose managed or claude_cli as the rule target."};
  }
  for (const auto& existing : s.rules) {
    if (same_place(existing, path, rule.provider)) {
      rule.created_at = existing.created_at;
      break;
    }
  }
  std::erase_if(s.rules, [&](const ProjectRule& r) { return same_place(r, path, rule.provider); });
  s.rules.push_back(rule);
  sort_rules(s.rules);
  push_event(s, "project_rule", account_id, enabled ? "saved" : "paused", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return rule;
}

Result<ProjectRule> drop_project_rule(AccountStore& store, const std::string& path, Provider provider) {
  const Error not_found{"Project rule not found."};
  if (!is_valid_utf8(path)) return not_found;
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  auto first = std::find_if(s.rules.begin(), s.rules.end(), [&](const ProjectRule& r) { return same_place(r, path, provider); });
  if (first == s.rules.end()) return not_found;
  ProjectRule removed = *first;
  std::erase_if(s.rules, [&](const ProjectRule& r) { return same_place(r, path, provider); });
  push_event(s, "project_rule", removed.account_id, "removed", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return removed;
}

Result<std::array<FolderRules, 2>> resolve_folder_rules(AccountStore& store, const std::string& path, int64_t now) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Snapshot& s = guard.committed();
  std::array<FolderRules, 2> out;
  out[1].provider = Provider::codex;
  for (auto& entry : out) {
    std::vector<const ProjectRule*> containing;
    for (const auto& rule : s.rules) {
      if (rule.provider == entry.provider && path_lies_under(path, rule.path)) containing.push_back(&rule);
    }
    std::stable_sort(containing.begin(), containing.end(), [](const ProjectRule* a, const ProjectRule* b) {
      return path_components(a->path).size() > path_components(b->path).size();
    });
    if (containing.empty()) continue;
    entry.nearest = *containing.front();
    for (const ProjectRule* rule : containing) {
      if (in_force(*rule, now)) {
        entry.effective = *rule;
        break;
      }
    }
  }
  return out;
}

std::vector<ProjectRule> applicable_folder_rules(const Snapshot& s, std::string_view path, int64_t now) {
  std::vector<ProjectRule> out;
  for (const auto& rule : s.rules) {
    if (in_force(rule, now) && path_lies_under(path, rule.path)) out.push_back(rule);
  }
  std::stable_sort(out.begin(), out.end(), [](const ProjectRule& a, const ProjectRule& b) {
    return path_components(a.path).size() > path_components(b.path).size();
  });
  return out;
}

Status save_rotation_policy(AccountStore& store, RotationPolicy policy) {
  LW_RETURN_IF_ERROR(validate_rotation_policy(policy));
  if (policy.pool.rfind("machine_", 0) == 0) return Error{"A machine group's accounts are never switched here."};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  if (policy.enabled && policy.target == "claude_cli" && find_group(s, policy.pool)) {
    return Error{rule_message::kAccountInProject};
  }
  auto same = std::find_if(s.policies.begin(), s.policies.end(), [&](const RotationPolicy& p) {
    return p.provider == policy.provider && p.pool == policy.pool && p.target == policy.target;
  });
  if (same != s.policies.end()) {
    policy.last_switched_at = same->last_switched_at;
    *same = std::move(policy);
  } else {
    policy.last_switched_at.reset();
    s.policies.push_back(std::move(policy));
  }
  sort_rotation_policies(s.policies);
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return {};
}

}  // namespace lanternwick
