#include "core/store/store_events.h"

#include <algorithm>

#include "core/records/account_records.h"

namespace lanternwick {

Status append_store_event(AccountStore& store, std::string_view action,
                          const std::optional<std::string>& account_id, std::string_view detail) {
  if (!is_allowed_event(action, detail) || (account_id && !is_credential_item_name(*account_id))) {
    return Error{"Unsupported event"};
  }
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  push_event(copy, action, account_id, detail, store.clock());
  return commit_snapshot(guard, std::move(copy));
}

Status record_claude_cli_switch(AccountStore& store, std::string_view pool, int64_t moment) {
  if (moment <= 0) return Error{"Invalid rotation time"};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  auto it = std::find_if(copy.policies.begin(), copy.policies.end(), [&](const RotationPolicy& p) {
    return p.provider == Provider::claude && p.pool == pool && p.target == "claude_cli";
  });
  if (it == copy.policies.end()) return Error{"Rotation policy not found"};
  if (it->last_switched_at && moment < *it->last_switched_at) {
    int64_t horizon = store.clock().unix_now_secs() + 60;
    if (horizon >= *it->last_switched_at) return Error{"Rotation time precedes the last switch"};
  }
  it->last_switched_at = moment;
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return {};
}

void record_protected_on_limit(AccountStore& store, Provider provider, std::string_view pool,
                               const std::string& old_account, const std::string& new_account, int64_t moment) {
  if (old_account == new_account) return;
  const std::string key = route_key(provider, pool);
  bool moved = false;
  store.side().protected_routes.change([&](auto& routes) {
    auto it = routes.find(key);
    if (it == routes.end() || it->second.account_id != old_account) return;
    it->second = ProtectedRoute{new_account, moment};
    moved = true;
  });
  if (moved) (void)append_store_event(store, "rotation", new_account, "protected_on_limit");
}

}  // namespace lanternwick
