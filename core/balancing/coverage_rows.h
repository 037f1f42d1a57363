// The coverage rows: for every group and provider, how many subscription accounts the group can
// use here, how many of them still have room, and whether the group is in use, idle, critical or
// fed. The monitor's coverage update builds them from the store copy, the demand figures of the
// request statistics and the balancing settings; they are computed afresh on every call.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/balancing/balancing_report.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// Signs of recent use, from the statistics' shorter windows.
struct RecentUse {
  std::set<std::pair<std::string, std::string>> recent_accounts;  // (group, account id): requests in 30 min
  std::set<std::pair<std::string, Provider>> refused;             // refusals in 15 min
  std::set<std::pair<std::string, Provider>> used_today;          // requests in 24 h
  bool week_of_history = false;                                   // the statistics reach back 7 days
};

struct RoomSets {
  std::set<std::string> sign_in_required;  // never counted as having room
  std::set<std::string> held;              // the store's limited accounts: out of room whatever they read
};

struct CoverageRow {
  std::string group;
  Provider provider = Provider::claude;
  uint64_t room = 0;      // usable accounts that still have room
  uint64_t accounts = 0;  // enabled subscription accounts free to serve here
  bool in_use = false;    // requests in six hours, or refusals in the last 15 minutes
  bool idle = false;      // no sign of use for a week; never for a critical or tracked group
  bool critical = false;
  bool fed = false;  // in the balancing settings' "fed" list, or critical or tracked and not "default"
  uint8_t layer = 3;  // 1 critical, 2 tracked, 3 other
};

// "default" first, then every group that is neither pay-per-token nor off, each with the
// providers it takes ("claude" before "codex").
std::vector<CoverageRow> group_coverage_rows(const Snapshot& snapshot, const GroupFiguresMap& use, const RecentUse& recent,
                                             const RoomSets& sets, const BalancingSettings& settings, int64_t now);

}  // namespace lanternwick
