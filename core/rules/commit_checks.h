// The checks every `Snapshot` passes before a commit publishes it and writes "accounts.json":
// the rules of one `Snapshot` on its own (`check_policy_changes`: bounds, canonical unique ids,
// references that resolve, routes that can serve) and the comparisons with the `Snapshot` it
// replaces (the pay-per-token group, delegated seats, isolated organizations). The first rule that
// fails decides; a check never repairs anything.
// Thread-safety: pure functions; callers run them under the store's write lock.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

Status check_policy_changes(const Snapshot& snapshot);

Status check_pay_per_token_group(const Snapshot& previous, const Snapshot& changed);
Status check_delegated_seats(const Snapshot& previous, const Snapshot& changed);
// Whether a group of an isolated organization holds a folder equal to, inside or around a
// folder of another group.
bool isolated_folder_overlap(const Snapshot& snapshot);
struct IsolationRefusal {
  std::string account_id;
  std::string pool;
  std::string message;
};
std::vector<IsolationRefusal> refuse_isolated_account(const Snapshot& snapshot);

// The whole sequence of a commit: `check_policy_changes`, the pay-per-token and delegated-seat
// comparisons, and, with `compare_isolation` and isolated organizations present, the folder
// overlap and refusal comparisons. The deferred publish passes false.
Status check_commit(const Snapshot& previous, const Snapshot& changed, bool compare_isolation);

}  // namespace lanternwick
