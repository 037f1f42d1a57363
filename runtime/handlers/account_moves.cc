#include "runtime/handlers/account_moves.h"

#include <vector>

#include "base/path_components.h"
#include "core/accounts/account_edits.h"
#include "core/files/external_files.h"
#include "core/log/event_log.h"
#include "core/programs/repository_roots.h"
#include "core/organizations/group_changes.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

json::Value text(const std::string& s) { return json::Value::string(s); }

json::Value unmoved(const std::string& from, const std::string& id, const std::string& pool) {
  return sorted_object(
      {{"from", text(from)}, {"id", text(id)}, {"moved", json::Value::boolean(false)}, {"pool", text(pool)}});
}

Result<json::Value> moved(AccountStore& store, const std::string& from, const std::string& id,
                          const std::string& pool) {
  json::Value::Members m = {
      {"from", text(from)}, {"id", text(id)}, {"moved", json::Value::boolean(true)}, {"pool", text(pool)}};
  LW_ASSIGN_OR_RETURN(Snapshot after, snapshot_copy(store));
  if (const Account* account = find_account(after, id)) {
    json::Value::Items warnings;
    for (auto& warning : explain_organization_mismatch(after, *account)) {
      const json::Value* group = warning.find("pool");
      if (group && group->is_string() && group->as_string() == pool) warnings.push_back(sort_all_objects(std::move(warning)));
    }
    if (!warnings.empty()) m.push_back({"warnings", json::Value::array(std::move(warnings))});
  }
  return sorted_object(std::move(m));
}

op::ProjectEdit folder_edit(const std::string& pool, std::vector<std::string> add, std::vector<std::string> remove) {
  op::ProjectEdit e;
  e.pool = pool;
  e.add_folders = std::move(add);
  e.remove_folders = std::move(remove);
  return e;
}

json::Value root_answer(const std::string& folder, std::optional<std::string> from, const std::string& pool,
                        bool moved, size_t folders, bool also) {
  json::Value::Members m;
  if (also) m.push_back({"also", json::Value::boolean(true)});
  m.push_back({"folder", text(folder)});
  m.push_back({"folders", json::Value::unsigned_integer(folders)});
  m.push_back({"from", from ? text(*from) : json::Value()});
  m.push_back({"moved", json::Value::boolean(moved)});
  m.push_back({"pool", text(pool)});
  return json::Value::object(std::move(m));
}

// The first stored folder of the group whose canonical form is `canonical`.
const std::string* held_folder(const Project& group, const std::string& canonical) {
  for (const std::string& folder : group.folders) {
    if (paths_equal(canonicalize_existing_prefix(folder), canonical)) return &folder;
  }
  return nullptr;
}

}  // namespace

Result<json::Value> run_move_root(AccountStore& store, const op::MoveRoot& request, const NestedEdit& edit) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Project* target = find_group(s, request.pool);
  if (!target) return Error{move_message::kNoSuchGroup};
  const std::string root = canonicalize_existing_prefix(request.folder);

  const Project* source = nullptr;
  const std::string* stored = nullptr;
  for (const Project& group : s.projects) {
    if (request.from && group.pool != *request.from) continue;
    if ((stored = held_folder(group, root))) {
      source = &group;
      break;
    }
  }
  if (request.from && !source) return Error{move_message::kNotHeldThere};
  if (!source) {
    if (resolve_group_for_folder(s, root)) return Error{move_message::kInsideFolder};
    if (auto added = edit(folder_edit(request.pool, {root}, {})); !added.ok()) return added.error();
    return root_answer(root, std::nullopt, request.pool, true, 1, false);
  }
  const std::string folder = *stored;
  const bool already_there = held_folder(*target, root) != nullptr;
  if (source->pool == request.pool || (already_there && request.also)) {
    return root_answer(folder, source->pool, request.pool, false, 0, false);
  }

  std::vector<std::string> moving = {folder};
  for (std::string& derived : root_derived_folders(source->folders, folder)) moving.push_back(std::move(derived));
  const size_t n = moving.size();
  if (request.also) {
    if (auto added = edit(folder_edit(request.pool, moving, {})); !added.ok()) return added.error();
    return root_answer(folder, std::nullopt, request.pool, true, n, true);
  }
  if (n >= source->folders.size()) return Error{move_message::kOnlyRepository};
  const std::string from = source->pool;
  if (auto removed = edit(folder_edit(from, {}, moving)); !removed.ok()) return removed.error();
  if (!already_there) {
    if (auto added = edit(folder_edit(request.pool, moving, {})); !added.ok()) {
      if (!edit(folder_edit(from, moving, {})).ok()) log_event("move_root", {{"rollback", "failed"}});
      return added.error();
    }
  }
  return root_answer(folder, from, request.pool, true, n, false);
}

Result<json::Value> run_move_account(AccountStore& store, const std::string& id, const std::string& pool,
                                     const NestedEdit& edit) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(store));
  const Account* account = find_account(s, id);
  if (!account) return Error{move_message::kAccountNotFound};
  const std::string from = account->pool;

  if (is_claude_api_key(*account)) {
    if (pool == from && pool != "tokens") return unmoved(from, id, pool);
    const Project* tokens = nullptr;
    for (const auto& group : s.projects) {
      if (group.tokens) {
        tokens = &group;
        break;
      }
    }
    if (pool != "tokens" && !(tokens && tokens->pool == pool)) return Error{move_message::kKeyStaysInTokens};
    LW_ASSIGN_OR_RETURN(KeyPlacement placed, put_key_in_pay_per_token_group(store, id));
    if (!placed.changed) return unmoved(from, id, placed.pool);
    return moved(store, from, id, placed.pool);
  }

  if (pool == from) return unmoved(from, id, pool);
  op::ProjectEdit nested;
  nested.move_accounts = true;
  if (pool != "default") {
    if (!find_group(s, pool)) return Error{move_message::kNoSuchPool};
    nested.pool = pool;
    nested.add_accounts = {id};
    if (auto done = edit(nested); !done.ok()) return done.error();
  } else if (find_group(s, from)) {
    nested.pool = from;
    nested.remove_accounts = {id};
    if (auto done = edit(nested); !done.ok()) return done.error();
  } else {
    LW_RETURN_IF_ERROR(move_account_to_home_pool(store, id));
  }
  return moved(store, from, id, pool);
}

}  // namespace lanternwick
