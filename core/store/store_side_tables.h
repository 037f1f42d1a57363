// The runtime tables the account store keeps beside its `Snapshot`: limited accounts and their
// evidence, recent and ended seats, rotation counts, check and observation moments, each route's
// protected account and how often the person selected its account, and each account's latest
// check result. Never saved; the store owns one set and hands it out by `side()`.
// A table an earlier holder left half changed (it left by an exception) reads as empty and takes
// no more changes: `SideTable` gives no way in that skips this rule but `lock`, whose holder
// checks `poisoned()` itself.
// Thread-safety: each table has a mutex of its own; any thread may use them, one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/guarded.h"

namespace lanternwick {

template <class T>
class SideTable {
 public:
  // A copy of the table; an empty one when it was left half changed.
  T copy() const {
    auto held = table_.lock();
    if (held.poisoned()) return T{};
    return *held;
  }
  // Runs `f` on the table, or on an empty one when it was left half changed, and gives back what
  // it returns.
  template <class F>
  auto read(F&& f) const {
    auto held = table_.lock();
    const T empty{};
    return f(held.poisoned() ? empty : *held);
  }
  // Runs `f` on the table unless it was left half changed; tells whether it ran.
  template <class F>
  bool change(F&& f) {
    auto held = table_.lock();
    if (held.poisoned()) return false;
    f(*held);
    return true;
  }
  // Gives the whole table and leaves it empty; an empty one when it was left half changed.
  T take() {
    auto held = table_.lock();
    if (held.poisoned()) return T{};
    return std::exchange(*held, T{});
  }
  // For a holder that reads and changes the table in place and checks `poisoned()` itself.
  auto lock() { return table_.lock(); }
  auto lock() const { return table_.lock(); }

 private:
  Guarded<T> table_;
};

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
  SideTable<std::set<std::string>> limited_accounts;
  SideTable<std::map<std::string, int64_t>> limit_evidence;
  SideTable<std::set<std::string>> recent_hour;
  SideTable<std::set<std::string>> ended_seats;
  SideTable<RotationCounters> rotation_counters;
  SideTable<std::map<std::string, int64_t>> check_moments;
  SideTable<std::map<std::string, int64_t>> observation_moments;
  SideTable<std::map<std::string, ProtectedRoute>> protected_routes;
  // Route key -> the person's selections for it since the process started; changed only while
  // `protected_routes` is held, which a selection ends together.
  SideTable<std::map<std::string, uint64_t>> selection_counts;
  // Account id -> the outcome word of its latest check ("renewal": its refresh token was refused).
  SideTable<std::map<std::string, std::string>> check_results;
};

}  // namespace lanternwick
