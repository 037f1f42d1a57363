#include "runtime/handlers/group_handlers.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/path_components.h"
#include "base/text.h"
#include "core/accounts/agent_keys.h"
#include "core/files/external_files.h"
#include "core/limits/agent_key_guard.h"
#include "core/limits/spend_file.h"
#include "core/log/event_log.h"
#include "core/programs/repository_roots.h"
#include "core/rules/event_history.h"
#include "core/organizations/group_changes.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/project_suggestions.h"
#include "core/rules/record_validators.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/group_leases.h"
#include "runtime/operations/reply_records.h"

namespace lanternwick {
namespace {

using Members = json::Value::Members;

json::Value text(const std::string& s) { return json::Value::string(s); }

json::Value strings(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const auto& s : list) items.push_back(text(s));
  return json::Value::array(std::move(items));
}

bool is_personal_word(std::string_view entry) { return eq_ignore_ascii_case(entry, "personal"); }

bool holds_folder(const std::vector<std::string>& list, std::string_view folder) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& f) { return paths_equal(f, folder); });
}

}  // namespace

json::Value account_view(const Account& a) {
  return sorted_object({{"id", text(a.id)},
                        {"label", text(a.label)},
                        {"provider", text(std::string(provider_name(a.provider)))},
                        {"pool", text(a.pool)},
                        {"enabled", json::Value::boolean(a.enabled)}});
}

json::Value project_view(const Snapshot& s, const Project& g) {
  const auto accounts = group_accounts(s, g.pool);
  json::Value::Items views;
  for (const Account* a : accounts) {
    json::Value view = account_view(*a);
    if (a->pool != g.pool) {
      Members m = std::move(view.members());
      m.push_back({"shared", json::Value::boolean(true)});
      view = sorted_object(std::move(m));
    }
    views.push_back(std::move(view));
  }
  std::vector<std::string> names;
  for (const auto& id : g.organizations) {
    if (const Organization* o = find_organization(s.organizations, id)) names.push_back(o->name);
  }
  const Organization* first = g.organizations.empty() ? nullptr : find_organization(s.organizations, g.organizations.front());
  Members m{{"pool", text(g.pool)},
            {"name", text(g.name)},
            {"folders", strings(g.folders)},
            {"created_at", json::Value::signed_integer(g.created_at)},
            {"sources", strings(g.sources)},
            {"accounts", json::Value::array(std::move(views))},
            {"organization", g.organizations.empty() ? json::Value() : text(g.organizations.front())},
            {"organization_name", first ? text(first->name) : json::Value()},
            {"organizations", strings(g.organizations)},
            {"organization_names", strings(names)},
            {"shared_accounts", strings(g.shared_accounts)}};
  json::Value::Items warnings;
  for (const Account* a : accounts) {
    for (auto& warning : explain_organization_mismatch(s, *a)) {
      const json::Value* pool = warning.is_object() ? warning.find("pool") : nullptr;
      if (pool && pool->is_string() && pool->as_string() == g.pool) warnings.push_back(sort_all_objects(std::move(warning)));
    }
  }
  if (!warnings.empty()) m.push_back({"warnings", json::Value::array(std::move(warnings))});
  return sorted_object(std::move(m));
}

Result<std::string> resolve_organization(const std::vector<Organization>& organizations, std::string_view given) {
  const std::string wanted = trim_unicode_whitespace(given);
  for (const auto& o : organizations) {
    if (o.id == wanted || eq_ignore_ascii_case(o.name, wanted)) return o.id;
  }
  return Error{project_message::kOrganizationNotFound};
}

Result<std::optional<std::vector<std::string>>> resolve_group_organizations(
    const std::vector<Organization>& organizations, const std::optional<std::string>& organization,
    const std::optional<std::vector<std::string>>& list) {
  std::vector<std::string> given;
  if (list) {
    given = *list;
  } else if (organization) {
    given = {*organization};
  } else {
    return std::optional<std::vector<std::string>>();
  }
  std::vector<std::string> ids;
  for (const auto& entry : given) {
    const std::string trimmed = trim_unicode_whitespace(entry);
    if (trimmed.empty() || is_personal_word(trimmed)) continue;
    LW_ASSIGN_OR_RETURN(auto id, resolve_organization(organizations, trimmed));
    ids.push_back(std::move(id));
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

Result<std::string> check_project_folder(const std::filesystem::path& data_dir, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return Error{project_message::kAbsoluteFolder};
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return Error{project_message::kExistingFolder};
  auto data = std::filesystem::canonical(data_dir, ec);
  if (ec) data = data_dir;
  const bool directory = std::filesystem::is_directory(canonical, ec) && !ec;
  if (!directory || path_lies_under(canonical.string(), data.string())) {
    return Error{project_message::kExistingFolder};
  }
  return canonical.string();
}

bool is_removable_volume(std::string_view folder) {
  for (std::string_view root : {"/Volumes", "/media", "/mnt", "/run/media"}) {
    if (path_lies_under(folder, root)) return true;
  }
  return false;
}

bool same_folder(std::string_view a, std::string_view b) {
  if (paths_equal(a, b)) return true;
  return paths_equal(canonicalize_existing_prefix(a), canonicalize_existing_prefix(b));
}

Result<op::SaveProject> check_project_edit(const Snapshot& s, const op::ProjectEdit& edit) {
  const Project* group = find_group(s, edit.pool);
  if (!group) return Error{group_message::kNotFound};
  for (const auto& folder : edit.remove_folders) {
    if (std::none_of(group->folders.begin(), group->folders.end(),
                     [&](const std::string& f) { return same_folder(f, folder); })) {
      return Error{"This project does not hold that folder. List the project's folders and name one of them."};
    }
  }
  std::vector<std::string> folders;
  for (const auto& f : group->folders) {
    if (std::none_of(edit.remove_folders.begin(), edit.remove_folders.end(),
                     [&](const std::string& gone) { return same_folder(f, gone); })) {
      folders.push_back(f);
    }
  }
  for (const auto& added : edit.add_folders) {
    if (std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return same_folder(f, added); })) {
      folders.push_back(added);
    }
  }
  std::vector<std::string> accounts;
  for (const auto& a : s.accounts) {
    if (account_serves_group(s, a, group->pool)) accounts.push_back(a.id);
  }
  for (const auto& gone : edit.remove_accounts) {
    if (!list_contains_text(accounts, gone)) {
      return Error{"This account is not in the project. List the project's accounts and name one of them."};
    }
  }
  std::erase_if(accounts, [&](const std::string& id) { return list_contains_text(edit.remove_accounts, id); });
  for (const auto& added : edit.add_accounts) {
    if (!find_account(s, added)) return Error{"Account not found."};
    if (!list_contains_text(accounts, added)) accounts.push_back(added);
  }
  op::SaveProject save;
  save.pool = group->pool;
  save.name = edit.name ? *edit.name : group->name;
  save.folders = std::move(folders);
  save.account_ids = std::move(accounts);
  save.base_folders = group->folders;
  return save;
}

namespace {

bool lists_account(const json::Value& current, std::string_view tool, const std::string& id) {
  const json::Value* side = current.is_object() ? current.find(tool) : nullptr;
  const json::Value* ids = side != nullptr && side->is_object() ? side->find("account_ids") : nullptr;
  if (ids == nullptr || !ids->is_array()) return false;
  return std::any_of(ids->items().begin(), ids->items().end(),
                     [&](const json::Value& v) { return v.is_string() && v.as_string() == id; });
}

void note_group_change(const GroupChangeContext& context) {
  if (context.watch != nullptr) context.watch->project_changes.fetch_add(1);
}

}  // namespace

bool uses_native_account(const std::vector<std::string>& account_ids, const json::Value& current_accounts,
                         const std::optional<std::string>& pool, const Snapshot& snapshot) {
  for (const std::string& id : account_ids) {
    if (!lists_account(current_accounts, "claude", id) && !lists_account(current_accounts, "codex", id)) continue;
    const Project* group = pool ? find_group(snapshot, *pool) : nullptr;
    if (group != nullptr && std::find(group->shared_accounts.begin(), group->shared_accounts.end(), id) !=
                                group->shared_accounts.end()) {
      continue;
    }
    const Account* account = find_account(snapshot, id);
    if (account == nullptr) continue;
    if (pool && account->pool == *pool) continue;
    return true;
  }
  return false;
}

Result<json::Value> run_save_project(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::SaveProject& request, const GroupChangeContext& context) {
  LW_ASSIGN_OR_RETURN(Snapshot first, snapshot_copy(store));
  LW_ASSIGN_OR_RETURN(auto organizations,
                      resolve_group_organizations(first.organizations, request.organization, request.organizations));
  const Project* stored = request.pool ? find_group(first, *request.pool) : nullptr;
  const std::vector<std::string> current = stored ? stored->folders : std::vector<std::string>{};
  const auto& base = request.base_folders;

  // A folder another client added after this caller read the group survives the caller's save.
  std::vector<std::string> requested = request.folders;
  if (base) {
    for (const auto& f : current) {
      if (!holds_folder(*base, f) && !holds_folder(requested, f)) requested.push_back(f);
    }
  }
  std::vector<std::string> accepted, dropped;
  for (const auto& folder : requested) {
    const bool is_current = holds_folder(current, folder);
    if (base && holds_folder(*base, folder) && !is_current) {
      dropped.push_back(folder);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
      LW_ASSIGN_OR_RETURN(auto canonical, check_project_folder(data_dir, folder));
      accepted.push_back(std::move(canonical));
    } else if (is_current && is_removable_volume(folder)) {
      accepted.push_back(folder);  // an unplugged disk keeps its folders
    } else if (is_current) {
      dropped.push_back(folder);
    } else {
      LW_RETURN_IF_ERROR(check_project_folder(data_dir, folder));
      return Error{project_message::kExistingFolder};
    }
  }

  std::optional<json::Value> current_accounts;
  if (context.current_accounts) {
    LW_ASSIGN_OR_RETURN(current_accounts, context.current_accounts());
  }
  // The sign-in check, the folders taken out and the leases all read the group as it stands now,
  // which another client may have changed since the folders were checked.
  LW_ASSIGN_OR_RETURN(Snapshot second, snapshot_copy(store));
  if (current_accounts && uses_native_account(request.account_ids, *current_accounts, request.pool, second)) {
    return Error{project_message::kNativeAccount};
  }
  std::vector<std::string> taken_out, dropped_stored;
  if (const Project* latest = request.pool ? find_group(second, *request.pool) : nullptr) {
    for (const auto& folder : latest->folders) {
      if (!holds_folder(accepted, folder) && !holds_folder(dropped, folder)) taken_out.push_back(folder);
    }
  }
  for (const auto& folder : dropped) {
    if (holds_folder(current, folder)) dropped_stored.push_back(folder);
  }

  // Every sign-in that changes group is leased before the save and let go with its outcome.
  GroupAccountsPlan plan;
  plan.pool = request.pool;
  // A new group's id steps past the ids in use, as the save will make it.
  plan.group_id = request.pool ? *request.pool : new_group_id(second, request.name, request.account_ids);
  plan.account_ids = request.account_ids;
  plan.organizations = group_organizations_or_personal(second, request.pool, organizations);
  plan.move_accounts = request.move_accounts;
  plan.planned_move_accounts = context.planned_move_accounts;
  LW_ASSIGN_OR_RETURN(std::vector<SeatLease> leases,
                      plan_group_accounts(second, data_dir, plan, store.clock().unix_now_secs()));

  GroupSave save;
  save.pool = request.pool;
  save.name = request.name;
  save.folders = std::move(accepted);
  save.account_ids = request.account_ids;
  save.organizations = std::move(organizations);
  save.share_listed = !request.move_accounts;
  Result<Project> checked = save_group_checked(store, save);
  close_seat_leases(leases, checked.ok(), store.clock().unix_now_secs(), checked.ok() ? &checked->pool : nullptr);
  if (!checked.ok()) return checked.error();
  const Project saved = std::move(*checked);

  // Best effort: the save stands whatever the suggestions file does.
  const int64_t now = store.clock().unix_now_secs();
  Status remembered;
  if (!taken_out.empty()) remembered = save_project_suggestion_events(data_dir, saved.pool, taken_out, now);
  if (remembered.ok() && !dropped_stored.empty()) {
    remembered = update_suggestions_on_save(data_dir, saved.pool, dropped_stored, now);
  }
  if (!remembered.ok()) log_event("project_suggestion", {{"remember", "failed"}});
  note_group_change(context);

  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  const Project* group = find_group(after, saved.pool);
  json::Value answer = project_view(after, group ? *group : saved);
  if (!dropped.empty()) {
    Members m = std::move(answer.members());
    m.push_back({"dropped_missing", strings(dropped)});
    answer = sorted_object(std::move(m));
  }
  return answer;
}

namespace {

// A removed repository takes the folders derived from it in the group along: its worktrees,
// clones, submodule checkouts and data folders.
void expand_removed_folders(const std::vector<std::string>& group_folders, std::vector<std::string>& removed) {
  const std::vector<RepositoryRoot> roots = discover_repository_roots(group_folders);
  const std::vector<std::string> asked = removed;
  for (const std::string& folder : asked) {
    const std::string canonical = canonicalize_existing_prefix(folder);
    for (const RepositoryRoot& root : roots) {
      if (!paths_equal(canonicalize_existing_prefix(root.folder), canonical)) continue;
      for (const DerivedFolder& d : root.derived) {
        if (std::none_of(removed.begin(), removed.end(), [&](const std::string& r) { return paths_equal(r, d.folder); })) {
          removed.push_back(d.folder);
        }
      }
    }
  }
}

}  // namespace

Result<json::Value> run_project_edit(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::ProjectEdit& asked, const GroupChangeContext& context) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  op::ProjectEdit edit = asked;
  if (const Project* stored = find_group(s, edit.pool); stored && !edit.remove_folders.empty()) {
    expand_removed_folders(stored->folders, edit.remove_folders);
  }
  LW_ASSIGN_OR_RETURN(op::SaveProject save, check_project_edit(s, edit));
  save.organization = edit.organization;
  save.organizations = edit.organizations;
  // Moving into a group that shares accounts: a plain moving save would pull in every shared
  // account, so the save keeps sharing and only the accounts this edit adds move in afterwards.
  // The edit leases the seats it moves itself; its nested save leaves them to it.
  const Project* group = find_group(s, edit.pool);
  const bool planned = edit.move_accounts && !group->shared_accounts.empty();
  save.move_accounts = edit.move_accounts && !planned;
  std::vector<SeatLease> leases;
  std::set<std::string> planned_ids;
  if (planned) {
    LW_ASSIGN_OR_RETURN(auto organizations,
                        resolve_group_organizations(s.organizations, edit.organization, edit.organizations));
    GroupAccountsPlan plan;
    plan.pool = edit.pool;
    plan.group_id = edit.pool;
    plan.account_ids = edit.add_accounts;
    plan.organizations = group_organizations_or_personal(s, edit.pool, organizations);
    plan.move_accounts = true;
    LW_ASSIGN_OR_RETURN(leases, plan_group_accounts(s, data_dir, plan, store.clock().unix_now_secs()));
    for (const std::string& id : edit.add_accounts) planned_ids.insert(id);
  }
  GroupChangeContext nested = context;
  nested.planned_move_accounts = &planned_ids;
  LW_ASSIGN_OR_RETURN(json::Value answer, run_save_project(store, data_dir, save, nested));
  if (!planned) return answer;
  Result<bool> moved_or = move_accounts_into_group(store, edit.pool, edit.add_accounts);
  close_seat_leases(leases, moved_or.ok(), store.clock().unix_now_secs());
  LW_ASSIGN_OR_RETURN(bool moved, std::move(moved_or));
  if (!moved) return answer;
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  const Project* now = find_group(after, edit.pool);
  if (!now) return answer;
  json::Value view = project_view(after, *now);
  if (const json::Value* dropped = answer.find("dropped_missing")) {
    Members m = std::move(view.members());
    m.push_back({"dropped_missing", *dropped});
    view = sorted_object(std::move(m));
  }
  return view;
}

Result<json::Value> run_remove_project(AccountStore& store, const std::filesystem::path& data_dir,
                                       const op::RemoveProject& request, const GroupChangeContext& context) {
  // The tool and MCP may not delete a group its ceilings guard; from every surface the group's
  // ceilings go with it.
  const bool ceilings_apply = request.by == op::Requester::cli || request.by == op::Requester::mcp;
  Project removed;
  LW_ASSIGN_OR_RETURN(const bool spend_changed,
                      remove_group_under_ceilings(store, data_dir, request.pool, ceilings_apply, [&]() -> Status {
                        LW_ASSIGN_OR_RETURN(removed, remove_group(store, request.pool));
                        return {};
                      }));
  // The group's ceilings left "spend.json" too: a change beside the store's own commit.
  if (spend_changed) store.raise_change_counter();
  if (!save_project_suggestion_events(data_dir, removed.pool, removed.folders, store.clock().unix_now_secs()).ok()) {
    log_event("project_suggestion", {{"remember", "failed"}});
  }
  note_group_change(context);
  return sorted_object({{"name", text(removed.name)}, {"removed", text(removed.pool)}});
}

Result<json::Value> run_group_switch(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::GroupSwitch& request) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Project* group = find_group(s, request.pool);
  if (!group) return Error{group_message::kNotFound};
  // The pay-per-token group switches on only under a daily ceiling of its own that can be read.
  if (request.on && group->tokens && !group_has_ceiling(data_dir, group->pool)) {
    return Error{project_message::kTokensNeedCeiling};
  }
  LW_ASSIGN_OR_RETURN(Project switched, switch_group(store, request.pool, !request.on));
  return group_value(switched);
}

Result<json::Value> run_set_subscriptions_only(AccountStore& store, const std::string& pool, bool on) {
  std::vector<std::string> removed;
  bool chain_cleared = false;
  size_t routes_dropped = 0;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot s = clone_snapshot(guard.committed());
    const Project* group = find_group(s, pool);
    if (!group) return Error{group_message::kNotFound};
    if (group->tokens) {
      return Error{"The pay-per-token group spends tokens by design and cannot run on subscriptions only."};
    }
    const bool was_on = list_contains_text(s.subscriptions_only, pool);
    if (!on && was_on) std::erase(s.subscriptions_only, pool);
    if (on) {
      if (!was_on) s.subscriptions_only.push_back(pool);
      auto chain = std::find_if(s.chains.begin(), s.chains.end(),
                                [&](const Chain& c) { return c.scope == ChainScope::project(pool); });
      if (chain != s.chains.end()) {
        std::vector<Executor> kept;
        for (const auto& executor : chain->executors) {
          if (executor_spends_tokens(s, executor)) {
            removed.push_back(executor.agent);
          } else {
            kept.push_back(executor);
          }
        }
        chain->executors = std::move(kept);
        if (!removed.empty()) chain->updated_at = store.clock().unix_now_secs();
        chain_cleared = chain->executors.empty();
      }
      std::erase_if(s.chains, [](const Chain& c) { return c.executors.empty(); });
      for (const auto& key : api_key_routes_of_pool(s, pool)) {
        s.routes.erase(key);
        ++routes_dropped;
      }
    }
    if (on != was_on || !removed.empty() || routes_dropped > 0) {
      push_event(s, "fallback_chain", std::nullopt, "set", store.clock());
      LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
    }
  }
  log_event("subscriptions_only", {{"set", on}, {"removed", removed.size()}});
  return sorted_object({{"chain_cleared", json::Value::boolean(chain_cleared)},
                        {"on", json::Value::boolean(on)},
                        {"pool", text(pool)},
                        {"removed", strings(removed)},
                        {"routes_dropped", json::Value::unsigned_integer(routes_dropped)}});
}

}  // namespace lanternwick
