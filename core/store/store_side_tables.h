// The runtime tables the account store keeps beside its `Snapshot`: limited accounts and their
// evidence, recent and ended seats, rotation counts, check and observation moments, each route's
// protected account and how often the person selected its account, and each account's latest
// check result. Never saved; the store owns one set and hands it out by `side()`.
// Thread-safety: each table is a `Guarded` of its own; any thread may use them, one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/guarded.h"

namespace lanternwick {

// Eight counts of request-time rotation, read and reset by the monitor pass.
struct RotationCounters {
  uint64_t moved = 0, exhausted = 0, alone = 0, held = 0, kind = 0, outside = 0, credential = 0, full = 0;
  friend bool operator==(const RotationCounters&, const RotationCounters&) = default;
};

// A route's protected account and the moment it was recorded.
struct ProtectedRoute {
  std::string account_id;
  int64_t at = 0;
};

// Runtime tables kept beside the store; never saved.
struct StoreSideTables {
  Guarded<std::set<std::string>> limited_accounts;
  Guarded<std::map<std::string, int64_t>> limit_evidence;
  Guarded<std::set<std::string>> recent_hour;
  Guarded<std::set<std::string>> ended_seats;
  Guarded<RotationCounters> rotation_counters;
  Guarded<std::map<std::string, int64_t>> check_moments;
  Guarded<std::map<std::string, int64_t>> observation_moments;
  Guarded<std::map<std::string, ProtectedRoute>> protected_routes;
  // Route key -> the person's selections for it since the process started; changed only while
  // `protected_routes` is held, which a selection ends together.
  Guarded<std::map<std::string, uint64_t>> selection_counts;
  // Account id -> the outcome word of its latest check ("renewal": its refresh token was refused).
  Guarded<std::map<std::string, std::string>> check_results;
};

}  // namespace lanternwick
