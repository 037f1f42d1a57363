// The rotation policies every group needs: a "managed" policy for each provider of each group's
// accounts (pools named "machine_…" excepted), and which enabled policies went stale because no
// group and no account uses their pool any more (the pool "default" never does).
// Thread-safety: pure over the given snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/records/snapshot.h"

namespace lanternwick {

// The most policies a repair lets the store hold.
inline constexpr size_t kMostRotationPolicies = 256;

// (provider, pool) pairs that lack a "managed" policy, each once, in order of first appearance.
std::vector<std::pair<Provider, std::string>> missing_rotation_policies(const Snapshot& snapshot);
bool is_stale_policy(const Snapshot& snapshot, const RotationPolicy& policy);
size_t count_stale_policies(const Snapshot& snapshot);

struct PolicyRepair {
  size_t added = 0;
  size_t removed = 0;
};

// Drops the stale policies and appends a default policy for each missing pair while the store
// holds fewer than 256.
PolicyRepair repair_rotation_policies(Snapshot& snapshot);

}  // namespace lanternwick
