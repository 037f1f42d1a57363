// The balancing settings' lists brought in line with the store: names of groups, machine groups
// and accounts that no longer denote what their list expects leave it, and groups that appeared
// since the last look are noted in "seen" (and join "groups" when "all_new" is on). Also the
// balancing layer of a group.
// Thread-safety: pure functions over the caller's copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// "default", then the pool of every stored group that is neither the pay-per-token group nor off.
std::vector<std::string> group_names_with_default(const Snapshot& snapshot);

// True when the settings differ afterwards.
bool refresh_group_lists(BalancingSettings& settings, const Snapshot& snapshot);

enum class GroupLayer { critical = 1, track = 2, none = 3 };
GroupLayer group_layer(const BalancingSettings& settings, std::string_view pool);

}  // namespace lanternwick
