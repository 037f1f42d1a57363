// The seat-transfer leases of a group save: one lease for every subscription sign-in the save
// moves into the group or shares with it, taken before the store changes and closed with the
// save's outcome, so that no rotation, loan or send of the same seat runs meanwhile in any
// process of the data folder, and each transfer leaves its "done" or "failed" line. A project
// edit that moves accounts itself takes their leases first and hands their ids to its nested save
// (`planned_move_accounts`), which then does not take them again.
// Thread-safety: any thread; every call blocks on the lease files and belongs on the blocking
// bridge. A lease list belongs to one caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/accounts/seat_lease.h"
#include "core/records/snapshot.h"
#include "core/rules/organizations.h"

namespace lanternwick {

// The organizations a group serves once saved, for the context check of its leases: the resolved
// ids by name (none resolved: the stored group's, a new group "personal"), "personal" for none.
GroupContext group_organizations_or_personal(const Snapshot& snapshot, const std::optional<std::string>& pool,
                                             const std::optional<std::vector<std::string>>& resolved);

// What a group save asks of the accounts it names.
struct GroupAccountsPlan {
  std::optional<std::string> pool;  // the stored group's id; none for a new group
  std::string group_id;
  std::vector<std::string> account_ids;
  GroupContext organizations;
  bool move_accounts = false;
  const std::set<std::string>* planned_move_accounts = nullptr;  // seats an enclosing edit holds
};

// One lease per account of the plan that changes group, in request order: an id with no account,
// an account that is not an OAuth sign-in, one already in the group, one the enclosing edit holds
// and (without moving) one that already serves the group get none. A refused lease is the
// answer; the leases taken before it close as failed.
Result<std::vector<SeatLease>> plan_group_accounts(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                                   const GroupAccountsPlan& plan, int64_t now);

// Closes every lease of the list, in order, as done or failed; `saved_pool`, when given, is the
// group the save put the seats in, which the outcome lines name.
void close_seat_leases(std::vector<SeatLease>& leases, bool done, int64_t now,
                       const std::string* saved_pool = nullptr);

}  // namespace lanternwick
