#include "core/organizations/group_changes.h"

#include <algorithm>

#include "base/path_components.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/machine_registry.h"
#include "core/log/event_log.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organization_repairs.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

using namespace group_message;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void push_unique(std::vector<std::string>& list, const std::string& value) {
  if (!contains(list, value)) list.push_back(value);
}

bool is_group_folder_text(const std::string& folder) {
  return !folder.empty() && folder.size() <= 1024 && is_clean_text(folder) && folder[0] == '/';
}

bool on_machine(const Account& account) { return account.pool.rfind("machine_", 0) == 0; }

// Another account that is a copy of `account`'s sign-in and sits in `pool`, passing `counts`.
template <class F>
bool copy_sits_in(const Snapshot& s, const Account& account, std::string_view pool, F&& counts) {
  return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& other) {
    return other.id != account.id && other.pool == pool && same_sign_in(other, account) && counts(other);
  });
}

void drop_route_of(Snapshot& s, const Account& account, std::string_view pool) {
  auto it = s.routes.find(route_key(account.provider, pool));
  if (it != s.routes.end() && it->second == account.id) s.routes.erase(it);
}

Result<std::vector<std::string>> checked_organizations(const Snapshot& s, const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& entry : given) {
    std::string id = trim_unicode_whitespace(entry);
    if (id.empty() || id == "personal" || contains(out, id)) continue;
    if (!find_organization(s.organizations, id)) return Error{"Organization not found."};
    out.push_back(std::move(id));
  }
  if (out.size() > 16) return Error{"A group can belong to at most 16 organizations."};
  return out;
}

// Runs `edit` on a copy under the write lock; commits and raises the change counter after it.
template <class F>
Status change_store(AccountStore& store, F&& edit) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  LW_RETURN_IF_ERROR(edit(copy));
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return {};
}

}  // namespace

std::string new_group_id(const Snapshot& s, const std::string& name, const std::vector<std::string>& listed) {
  const std::string base = group_id_from_name(name);
  auto taken = [&](const std::string& candidate) {
    if (candidate == "openrouter" || candidate == "default" || find_group(s, candidate)) return true;
    return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) {
      return a.pool == candidate && (listed.empty() || !contains(listed, a.id));
    });
  };
  std::string candidate = base;
  for (int n = 2; taken(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

Result<Project> save_group_checked(AccountStore& store, const GroupSave& save) {
  const std::string name = trim_unicode_whitespace(save.name);
  if (name.empty() || name.size() > 80 || !is_clean_text(name)) return Error{"Name the project."};
  if (save.folders.empty() && !save.pool) return Error{"Add at least one project folder."};
  std::vector<std::string> asked;
  for (const auto& folder : save.delta ? save.delta->in : save.folders) {
    if (!is_group_folder_text(folder)) return Error{"Choose absolute project folders."};
    push_unique(asked, folder);
  }
  const std::vector<std::string>& listed = save.account_ids;
  auto is_listed = [&](const std::string& id) { return contains(listed, id); };

  Project built;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Status {
    // A copy: creating the pay-per-token group below grows `projects`.
    const Project* found = save.pool ? find_group(s, *save.pool) : nullptr;
    const std::optional<Project> existing = found ? std::optional<Project>(*found) : std::nullopt;
    const bool tokens = existing && existing->tokens;
    // A delta applies to the group as committed, so a folder another writer changed meanwhile
    // keeps that change.
    std::vector<std::string> folders;
    if (save.delta && existing) {
      for (const auto& folder : existing->folders) {
        if (!contains(save.delta->out, folder)) push_unique(folders, folder);
      }
      for (const auto& folder : asked) push_unique(folders, folder);
    } else {
      folders = asked;
    }
    if (folders.empty() && !tokens) return Error{"Add at least one project folder."};
    if (save.pool && !existing) return Error{kNotFound};
    const std::string id = existing ? existing->pool : new_group_id(s, name, listed);

    size_t total = folders.size();
    for (const auto& g : s.projects) total += g.pool == id ? 0 : g.folders.size();
    if (total > 1024) return Error{"Projects hold at most 1024 folders in all."};
    for (const auto& g : s.projects) {
      if (g.pool == id) continue;
      for (const auto& theirs : g.folders) {
        for (const auto& ours : folders) {
          if (theirs != ours && (path_lies_under(ours, theirs) || path_lies_under(theirs, ours))) {
            return Error{"A folder sits inside a folder of another group. Add the repository itself to that group instead."};
          }
        }
      }
    }
    for (const auto& account_id : listed) {
      const Account* a = find_account(s, account_id);
      if (!a) return Error{"Account not found"};
      if (on_machine(*a)) return Error{kOnAnotherMachine};
    }

    std::vector<std::string> kept_loans;
    if (existing) {
      for (const auto& shared : existing->shared_accounts) {
        if (contains(s.default_lent, shared)) kept_loans.push_back(shared);
      }
    }
    std::vector<std::string> shared;
    if (!tokens && save.share_listed) {
      for (const auto& account_id : listed) {
        const Account* a = find_account(s, account_id);
        if (a->pool == id) continue;
        if (find_group(s, a->pool) || (a->pool == "default" && contains(kept_loans, account_id))) {
          push_unique(shared, account_id);
        }
      }
    }
    for (const auto& account_id : shared) {
      const Account* a = find_account(s, account_id);
      if (copy_sits_in(s, *a, id, [&](const Account& other) { return is_listed(other.id); })) {
        return Error{kCopyInPool};
      }
    }
    if (tokens && std::any_of(s.accounts.begin(), s.accounts.end(),
                              [&](const Account& a) { return a.pool == id && !is_listed(a.id); })) {
      return Error{kKeyStays};
    }

    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& a : s.accounts) {
      if (is_listed(a.id) && a.pool != id && !contains(shared, a.id)) moves.emplace_back(a.id, id);
    }
    for (size_t i = 0; i < s.accounts.size(); ++i) {
      const Account& a = s.accounts[i];
      if (a.pool != id || is_listed(a.id)) continue;
      const std::string account_id = a.id;
      const bool key = is_claude_api_key(a);
      // Creating the pay-per-token group appends to `projects`, never to `accounts`.
      moves.emplace_back(account_id, key ? ensure_pay_per_token_group(s, store.clock()) : "default");
    }
    auto moving = [&](const std::string& account_id) {
      return std::any_of(moves.begin(), moves.end(), [&](const auto& m) { return m.first == account_id; });
    };
    for (const auto& [account_id, destination] : moves) {
      if (copy_sits_in(s, *find_account(s, account_id), destination,
                       [&](const Account& other) { return !moving(other.id); })) {
        return Error{kCopyInPool};
      }
    }

    const std::vector<std::string> former = existing ? existing->organizations : std::vector<std::string>{};
    std::vector<std::string> organizations = former;
    if (save.organizations) {
      LW_ASSIGN_OR_RETURN(organizations, checked_organizations(s, *save.organizations));
    }
    std::vector<std::string> assigned;
    for (const auto& account_id : listed) {
      const Account* a = find_account(s, account_id);
      const bool newcomer = a->pool != id && !(existing && contains(existing->shared_accounts, account_id));
      if (organizations != former || newcomer) push_unique(assigned, account_id);
    }

    for (const auto& [account_id, destination] : moves) {
      Account* a = find_account(s, account_id);
      drop_route_of(s, *a, a->pool);
      a->pool = destination;
      if (Project* g = find_group(s, destination)) std::erase(g->shared_accounts, account_id);
    }
    for (auto& policy : s.policies) {
      if (policy.pool == id && policy.target == "claude_cli") policy.enabled = false;
    }

    built.pool = id;
    built.name = name;
    built.folders = folders;
    built.organizations = organizations;
    built.shared_accounts = shared;
    if (const Project* current = find_group(s, id)) {
      built.sources = current->sources;
      built.created_at = current->created_at;
      built.tokens = current->tokens;
      built.off = current->off;
      *find_group(s, id) = built;
    } else {
      built.created_at = store.clock().unix_now_secs();
      s.projects.push_back(built);
    }
    sort_groups(s);
    prune_group_sharing(s);
    refresh_snapshot_routes(s);
    push_event(s, "project", std::nullopt, existing ? "updated" : "created", store.clock());
    for (const auto& account_id : assigned) {
      assign_account_organizations(s, account_id, id, organizations, store.clock());
    }
    built = *find_group(s, id);
    return {};
  }));
  return built;
}

Result<Project> save_group(AccountStore& store, std::optional<std::string> pool, std::string name,
                           std::vector<std::string> folders, std::vector<std::string> account_ids,
                           std::optional<std::string> organization, std::optional<GroupSave::FolderDelta> delta) {
  GroupSave save{.pool = std::move(pool),
                 .name = std::move(name),
                 .folders = std::move(folders),
                 .account_ids = std::move(account_ids),
                 .share_listed = true,
                 .delta = std::move(delta)};
  if (organization) {
    save.organizations.emplace();
    if (!organization->empty()) save.organizations->push_back(std::move(*organization));
  }
  return save_group_checked(store, save);
}

Result<Project> switch_group(AccountStore& store, const std::string& pool, bool off) {
  Project switched;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Status {
    Project* group = find_group(s, pool);
    if (!group) return Error{kNotFound};
    group->off = off;
    for (const auto& [key, stale_id] : stale_routes(s)) {
      const Account* old = find_account(s, stale_id);
      const std::string route_pool = key.substr(key.find(':') + 1);
      const Project* tokens = pay_per_token_group(s);
      std::vector<const Account*> candidates;
      for (const Account* c : group_accounts(s, route_pool)) {
        if (c->id == old->id || c->provider != old->provider || c->kind != old->kind || !c->enabled ||
            s.assigned_to.count(c->id) || s.elsewhere.count(c->id)) {
          continue;
        }
        if (is_claude_api_key(*c) && tokens && c->pool != tokens->pool) continue;
        if (c->kind == AccountKind::api_key && contains(s.subscriptions_only, route_pool)) continue;
        candidates.push_back(c);
      }
      if (candidates.empty()) {
        s.routes.erase(key);
        continue;
      }
      const Account* chosen = candidates.front();
      if (!s.organizations.empty()) {
        for (const Account* c : candidates) {
          if (account_organization_allows_group(s, route_pool, *c)) {
            chosen = c;
            break;
          }
        }
      }
      s.routes[key] = chosen->id;
    }
    push_event(s, "project", std::nullopt, "updated", store.clock());
    switched = *find_group(s, pool);
    return {};
  }));
  return switched;
}

Result<Project> remove_group(AccountStore& store, const std::string& pool) {
  // Lock order: the credential lock, then the write lock (see the header).
  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  Project removed;
  std::vector<std::string> removed_keys;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Status {
    const Project* group = find_group(s, pool);
    if (!group) return Error{kNotFound};
    for (const auto& a : s.accounts) {
      if (a.pool == pool && s.delegated.count(a.id)) {
        return Error{
            "This group holds a seat another machine delegated to this computer. Ask that machine to call the seat "
            "back before deleting the group."};
      }
    }
    if (group->tokens && std::any_of(s.accounts.begin(), s.accounts.end(),
                                     [&](const Account& a) { return a.pool == pool; })) {
      return Error{kKeyStays};
    }
    removed = *group;
    std::erase_if(s.projects, [&](const Project& g) { return g.pool == pool; });
    std::erase_if(s.policies, [&](const RotationPolicy& p) { return p.pool == pool; });
    for (size_t i = 0; i < s.accounts.size(); ++i) {
      if (s.accounts[i].pool != pool) continue;
      const std::string destination =
          is_claude_api_key(s.accounts[i]) ? ensure_pay_per_token_group(s, store.clock()) : "default";
      Account& a = s.accounts[i];
      if (copy_sits_in(s, a, destination, [](const Account&) { return true; })) continue;
      drop_route_of(s, a, pool);
      a.pool = destination;
    }
    sort_groups(s);
    prune_group_sharing(s);
    refresh_snapshot_routes(s);
    for (const auto& key : s.agent_keys) {
      if (key.pool == pool) removed_keys.push_back(key.id);
    }
    std::erase_if(s.agent_keys, [&](const AgentKey& key) { return key.pool == pool; });
    push_event(s, "project", std::nullopt, "removed", store.clock());
    return {};
  }));
  // The write lock is released; the credential lock is held until the secrets are gone. A missing
  // item counts as deleted, so two removals that name the same key never fail each other.
  for (const auto& item : removed_keys) {
    if (!delete_credential_item(store.credentials(), item).ok()) {
      log_event("credential_delete_failed", {{"item", item}, {"by", std::string("project_removed")}});
    }
  }
  return removed;
}

Result<Project> set_group_sources(AccountStore& store, const std::string& pool,
                                  const std::vector<std::string>& sources) {
  std::vector<std::string> normal;
  for (const auto& source : sources) {
    std::string text = ascii_lower(trim_unicode_whitespace(source));
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (!is_valid_source(text)) {
      return Error{"Name a source as host/owner or host/group/subgroup, for example github.com/lanternwick."};
    }
    push_unique(normal, text);
  }
  if (normal.size() > 16) return Error{"A project watches at most 16 sources."};
  Project changed;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Status {
    Project* group = find_group(s, pool);
    if (!group) return Error{kNotFound};
    if (group->tokens && !normal.empty()) {
      return Error{"Folders join the pay-per-token group only one by one, by hand. Add the folder to it yourself."};
    }
    group->sources = normal;
    changed = *group;
    push_event(s, "project", std::nullopt, "updated", store.clock());
    return {};
  }));
  return changed;
}

Result<bool> move_accounts_into_group(AccountStore& store, const std::string& pool,
                                      const std::vector<std::string>& account_ids) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  const Project* group = find_group(s, pool);
  if (!group) return Error{kNotFound};
  const std::vector<std::string> organizations = group->organizations;
  std::vector<std::string> moved;
  for (const auto& account_id : account_ids) {
    Account* a = find_account(s, account_id);
    if (!a) return Error{"Account not found"};
    if (on_machine(*a)) return Error{kOnAnotherMachine};
    if (a->pool == pool) continue;
    if (copy_sits_in(s, *a, pool, [](const Account&) { return true; })) return Error{kCopyInPool};
    const std::string old_pool = a->pool;
    a->pool = pool;
    for (auto& g : s.projects) {
      if (g.pool == pool) std::erase(g.shared_accounts, account_id);
    }
    std::erase(s.default_lent, account_id);
    drop_route_of(s, *a, old_pool);
    moved.push_back(account_id);
  }
  if (moved.empty()) return false;
  for (const auto& account_id : moved) {
    assign_account_organizations(s, account_id, pool, organizations, store.clock());
  }
  prune_group_sharing(s);
  refresh_snapshot_routes(s);
  push_event(s, "project", std::nullopt, "updated", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return true;
}

Status restore_group(AccountStore& store, Project group) {
  return change_store(store, [&](Snapshot& s) -> Status {
    std::erase_if(group.organizations,
                  [&](const std::string& id) { return !find_organization(s.organizations, id); });
    if (find_group(s, group.pool)) return Error{"Project already here."};
    s.projects.push_back(std::move(group));
    sort_groups(s);
    push_event(s, "project", std::nullopt, "created", store.clock());
    return {};
  });
}

Result<KeyPlacement> put_key_in_pay_per_token_group(AccountStore& store, const std::string& account_id) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  const Account* key = find_account(s, account_id);
  if (!key) return Error{"Account not found."};
  if (!is_claude_api_key(*key)) {
    return Error{"Only a Claude API key can be in the pay-per-token group. Put this account in another group."};
  }
  KeyPlacement placement{pay_per_token_pool(s), false};
  if (key->pool == placement.pool && pay_per_token_group(s)) return placement;
  if (!pay_per_token_group(s)) {
    ensure_pay_per_token_group(s, store.clock());
    sort_groups(s);
    push_event(s, "project", std::nullopt, "created", store.clock());
  }
  std::erase_if(s.routes, [&](const auto& route) { return route.second == account_id; });
  for (auto& g : s.projects) std::erase(g.shared_accounts, account_id);
  std::erase(s.default_shared, account_id);
  std::erase(s.default_lent, account_id);
  find_account(s, account_id)->pool = placement.pool;
  prune_group_sharing(s);
  refresh_snapshot_routes(s);
  push_event(s, "account_updated", account_id, "success", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  placement.changed = true;
  return placement;
}

}  // namespace lanternwick

namespace lanternwick {

Result<bool> ensure_pay_per_token_group_at_start(AccountStore& store) {
  auto needs_group = [](const Snapshot& s) {
    return !pay_per_token_group(s) && std::any_of(s.accounts.begin(), s.accounts.end(), is_claude_api_key);
  };
  LW_ASSIGN_OR_RETURN(auto current, read_store(store));
  if (!needs_group(*current)) return false;
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  if (!needs_group(guard.committed())) return false;
  Snapshot s = clone_snapshot(guard.committed());
  ensure_pay_per_token_group(s, store.clock());
  sort_groups(s);
  push_event(s, "project", std::nullopt, "created", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return true;
}

}  // namespace lanternwick
