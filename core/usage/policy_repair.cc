#include "core/usage/policy_repair.h"

#include <algorithm>
#include <set>

#include "core/records/policy_records.h"

namespace lanternwick {
namespace {

bool machine_pool(const std::string& pool) { return pool.starts_with("machine_"); }

}  // namespace

std::vector<std::pair<Provider, std::string>> missing_rotation_policies(const Snapshot& snapshot) {
  std::vector<std::pair<Provider, std::string>> out;
  for (const Account& account : snapshot.accounts) {
    if (machine_pool(account.pool)) continue;
    std::pair<Provider, std::string> pair{account.provider, account.pool};
    if (std::find(out.begin(), out.end(), pair) != out.end()) continue;
    const bool covered = std::any_of(snapshot.policies.begin(), snapshot.policies.end(), [&](const RotationPolicy& p) {
      return p.provider == account.provider && p.pool == account.pool && p.target == "managed";
    });
    if (!covered) out.push_back(std::move(pair));
  }
  return out;
}

bool is_stale_policy(const Snapshot& snapshot, const RotationPolicy& policy) {
  if (!policy.enabled || policy.pool == "default") return false;
  const bool group = std::any_of(snapshot.projects.begin(), snapshot.projects.end(),
                                 [&](const Project& p) { return p.pool == policy.pool; });
  const bool account = std::any_of(snapshot.accounts.begin(), snapshot.accounts.end(),
                                   [&](const Account& a) { return a.pool == policy.pool; });
  return !group && !account;
}

size_t count_stale_policies(const Snapshot& snapshot) {
  return static_cast<size_t>(std::count_if(snapshot.policies.begin(), snapshot.policies.end(),
                                           [&](const RotationPolicy& p) { return is_stale_policy(snapshot, p); }));
}

PolicyRepair repair_rotation_policies(Snapshot& snapshot) {
  PolicyRepair repair;
  std::vector<RotationPolicy> kept;
  for (const RotationPolicy& policy : snapshot.policies) {
    if (is_stale_policy(snapshot, policy)) {
      ++repair.removed;
    } else {
      kept.push_back(policy);
    }
  }
  snapshot.policies = std::move(kept);
  for (auto& [provider, pool] : missing_rotation_policies(snapshot)) {
    if (snapshot.policies.size() >= kMostRotationPolicies) break;
    snapshot.policies.push_back(default_rotation_policy(provider, pool));
    ++repair.added;
  }
  return repair;
}

}  // namespace lanternwick
