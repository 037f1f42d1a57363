// The balancing report: the demand a balancing step saw in the chosen groups (per group and
// provider: the figures, the accounts with room, whether the group needs another account, its
// demand against the week) and the moves the planners proposed. The balance status shows it as
// "last_pass"; members in ascending byte order, non-finite numbers as null.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/balancing/balancing_pass.h"
#include "core/records/snapshot.h"

namespace lanternwick {

using GroupFiguresMap = std::map<std::pair<std::string, Provider>, GroupFigures>;

// A group's room counts its lendable seats of the provider that have room by the group's rotation
// policy (`account_has_room_now`), as the seat-move planner counts it. `limited` (held by limit
// evidence) and `sign_in_ended` name accounts without room whatever their reading.
json::Value build_balancing_report(const Snapshot& snapshot, const GroupFiguresMap& figures,
                                   const std::set<std::string>& limited, const std::set<std::string>& sign_in_ended,
                                   const BalancingSettings& settings,
                                   const std::vector<BalanceMove>& moves, int64_t now);

}  // namespace lanternwick
