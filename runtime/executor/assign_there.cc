#include "runtime/executor/assign_there.h"

#include "core/remote/remote_placement.h"

namespace lanternwick {
namespace {

json::Value there_value(const Seat& grant, json::Value organizations, std::optional<std::string> reason) {
  json::Value::Members m{{"machine", json::Value::string(grant.machine)}, {"organizations", std::move(organizations)}};
  if (reason) m.push_back({"reason", json::Value::string(std::move(*reason))});
  return json::Value::object(std::move(m));
}

}  // namespace

std::optional<Seat> assignment_grant(const std::filesystem::path& data_dir, const Operation& operation) {
  const auto* assign = operation.get<op::OrganizationAssign>();
  if (assign == nullptr) return std::nullopt;
  return last_grant_for_account(data_dir, assign->account);
}

json::Value carry_assignment_there(const AccountStore& store, const Seat& grant, const SshRunner& ssh) {
  if (!grant.remote_account) return there_value(grant, json::Value(), std::string(kAssignThereUnnamed));
  Result<Snapshot> snapshot = snapshot_copy(store);
  if (!snapshot.ok()) return json::Value();
  Result<json::Value> placed = place_moved_account(grant.account, grant.machine, *grant.remote_account,
                                                   locate_machine_tool(grant.program, grant.data_dir), *snapshot, ssh);
  if (!placed.ok()) return there_value(grant, json::Value(), placed.message());
  return there_value(grant, std::move(*placed), std::nullopt);
}

void put_there(json::Value& answer, json::Value there) {
  if (answer.is_object()) json::put_member(answer, "there", std::move(there));
}

}  // namespace lanternwick
