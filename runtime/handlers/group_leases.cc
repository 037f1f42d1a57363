#include "runtime/handlers/group_leases.h"

#include <algorithm>

#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

const Organization* stored_organization(const Snapshot& snapshot, const std::string& id) {
  for (const Organization& o : snapshot.organizations) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

}  // namespace

GroupContext group_organizations_or_personal(const Snapshot& snapshot, const std::optional<std::string>& pool,
                                             const std::optional<std::vector<std::string>>& resolved) {
  if (!resolved) {
    if (pool) return group_organizations(snapshot, *pool);
    return GroupContext{{"personal"}, false};
  }
  std::vector<std::string> names;
  bool isolated = false;
  for (const std::string& id : *resolved) {
    const Organization* o = stored_organization(snapshot, id);
    names.push_back(o ? o->name : id);
    if (o && is_isolated_organization(snapshot, id)) isolated = true;
  }
  auto [listed, flag] = organizations_or_personal(std::move(names), isolated);
  return GroupContext{std::move(listed), flag};
}

Result<std::vector<SeatLease>> plan_group_accounts(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                                   const GroupAccountsPlan& plan, int64_t now) {
  std::vector<SeatLease> leases;
  for (const std::string& id : plan.account_ids) {
    const auto found = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                    [&](const Account& a) { return a.id == id; });
    if (found == snapshot.accounts.end()) continue;
    const Account& account = *found;
    if (plan.planned_move_accounts && plan.planned_move_accounts->contains(id)) continue;
    if (account.kind != AccountKind::oauth) continue;
    if (plan.pool && account.pool == *plan.pool) continue;
    if (plan.pool && !plan.move_accounts && account_serves_group(snapshot, account, *plan.pool)) continue;
    const bool from_default = account.pool == "default";
    SeatTransfer transfer;
    transfer.by = "person";
    transfer.account_id = id;
    transfer.from = SeatPlace{account.pool, std::nullopt};
    transfer.to = SeatPlace{plan.group_id, std::nullopt};
    ContextNames contexts = account_context_names(snapshot, account);
    transfer.seat_contexts = SeatContexts{std::move(contexts.names), std::move(contexts.isolated)};
    // Without any organization there is no context to check.
    if (!snapshot.organizations.empty()) {
      transfer.group_contexts = GroupContexts{plan.organizations.names, plan.organizations.isolated};
    }
    transfer.placement = from_default;
    transfer.kind = plan.move_accounts || from_default ? TransferKind::move : TransferKind::lend;
    Result<SeatLease> lease = acquire_seat_lease(data_dir, transfer, now);
    if (!lease.ok()) {
      close_seat_leases(leases, false, now);
      return lease.error();
    }
    leases.push_back(std::move(*lease));
  }
  return leases;
}

void close_seat_leases(std::vector<SeatLease>& leases, bool done, int64_t now, const std::string* saved_pool) {
  for (SeatLease& lease : leases) {
    if (saved_pool != nullptr) lease.set_target_pool(*saved_pool);
    lease.close(done, now);
  }
}

}  // namespace lanternwick
