// The balancing step's plan of seat moves between groups: which lent seats go back to their own
// group (in the order of the loans) and at most one more seat lent from a group with room to
// spare to a group in need. Nothing is changed here; the monitor carries the moves out.
// Thread-safety: a pure function over the values handed to it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_report.h"
#include "core/records/snapshot.h"

namespace lanternwick::continuity {

// The accounts that count as without room whatever their reading.
struct RoomExclusions {
  std::set<std::string> limited;  // held by limit evidence
  std::set<std::string> sign_in;  // whose sign-in ended
};

// `in_use`: the accounts the agents' own tools are signed in to now. Room is judged by each
// group's rotation policy (`account_has_room_now`), the used percent of a lent seat included.
std::vector<BalanceMove> plan_seat_moves(const Snapshot& snapshot, const GroupFiguresMap& figures,
                                         const std::set<std::string>& in_use, const RoomExclusions& no_room,
                                         const BalancingSettings& settings, int64_t now);

}  // namespace lanternwick::continuity
