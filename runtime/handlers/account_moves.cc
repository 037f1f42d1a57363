#include "runtime/handlers/account_moves.h"

#include <vector>

#include "core/accounts/account_edits.h"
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

}  // namespace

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
