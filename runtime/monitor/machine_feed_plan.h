// The machine feed's plan for one monitor pass: which seats this computer lent to its person's
// other machines come back, whether an idle account kept on another machine comes home to fill a
// gap here, and which of this computer's accounts go to which group of which machine. Nothing is
// changed here: the plan is an ordered list of moves that the pass carries out one by one.
// The checks the plan is made of (never lists, priority groups, whether a machine may take one
// more seat now, its short groups, the room of its group) are pure and exported for the planner's
// neighbours.
//
//   std::vector<MachineMove> moves = machine_feed_plan_now(runtime, snapshot, settings, remote, now);
//
// Thread-safety: `plan_machine_feed` and the checks are pure; `machine_feed_plan_now` blocks
// (files, statistics) and takes no lock across its work; the monitor calls it on the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/balancing/balancing_settings.h"
#include "core/balancing/coverage_rows.h"
#include "core/limits/coverage_report.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

struct MachineMove {
  enum class Kind { recall, lend };
  Kind kind = Kind::recall;
  std::string account;
  std::string machine;
  std::string from;    // recall: the group here that gets the seat back; lend: the account's own group
  std::string reason;  // recall: "home_needs", "lease_end", "never_listed", "not_needed" or "home_gap"
  Provider provider = Provider::claude;  // lend
  std::string group;                     // lend: the group on the machine that gets the seat
  bool critical = false;                 // lend
  friend bool operator==(const MachineMove&, const MachineMove&) = default;
};

// Accounts that never lend: those the agents' own tools are signed in to, and those that count as
// without room whatever they read (the store's limited accounts).
struct FeedExclusions {
  std::set<std::string> in_use, no_room;
};

// An entry names the machine or equals its pool (ASCII case ignored).
bool machine_on_never_list(const std::vector<std::string>& never, const Machine& machine);
// An entry is the group, or a name of the machine, a colon and the group.
bool machine_group_on_never_list(const std::vector<std::string>& never, const Machine& machine, std::string_view group);
// The groups "priority" lets take part on the machine, in its order, each once; never "default"
// nor a group the never list names for the machine.
std::vector<std::string> priority_groups_of_machine(const MachineFeed& feed, const Machine& machine);
bool group_may_be_fed(const MachineFeed& feed, const Machine& machine, std::string_view group);
// Fewer than three standing seats there (lent minus planned recalls), no send or failed send under
// any of its names in the last 900 s, and no lend to it planned yet.
bool may_lend_to_machine(const MachineFeed& feed, const Machine& machine, const std::vector<MachineMove>& planned,
                         int64_t now);
// The usable report's short groups that may be fed (of `provider` when given): critical first,
// then oldest, then by pool; otherwise in the report's order. None without a usable report.
std::vector<ShortGroup> short_groups_to_feed(const MachineFeed& feed, const Machine& machine, const MachineRead* read,
                                             const std::optional<std::string>& provider);

struct MachineGroupRoom {
  bool in_use = false;
  uint64_t room = 0;  // accounts with room there, other than the given ones
};
// None (unknown) without a current report.
std::optional<MachineGroupRoom> machine_group_room(const Snapshot& snapshot, const Machine& machine,
                                                   const MachineRead* read, bool critical,
                                                   const std::vector<std::string>& given, int64_t lookahead,
                                                   int64_t now);

// The organization a seat for `group` on the machine is sent under: the key of a machine name, a
// colon and the group (the name first, then each alias); none when neither is set.
std::optional<std::string> feed_organization(const MachineFeed& feed, const Machine& machine, std::string_view group);

struct LendChoice {
  Provider provider = Provider::claude;
  bool tracked_may_lend = false;  // a tracked group may give a seat
  bool idle_only = false;         // only an account whose limit state is "idle"
  std::optional<std::string> organization;
  std::set<std::string> excluded;  // chosen already in this pass
};
// The least used account here that its group can spare, free here and with room now; the
// smaller id on a tie; none without a candidate.
std::optional<std::string> choose_account_to_lend(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                                  const BalancingSettings& settings, const FeedExclusions& exclusions,
                                                  const LendChoice& choice, int64_t now);

std::vector<MachineMove> plan_machine_feed(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                           const RemoteUsage& remote, const std::vector<CoverageGap>& gaps,
                                           const BalancingSettings& settings, const FeedExclusions& exclusions,
                                           int64_t now);

// The plan over the given copy of the store, balancing settings and remote usage (the ones the
// caller's bookkeeping later judges by), with the service's statistics, sign-ins and
// "coverage.json".
std::vector<MachineMove> machine_feed_plan_now(RuntimeState& runtime, const Snapshot& snapshot,
                                              const BalancingSettings& settings, const RemoteUsage& remote,
                                              int64_t now);

}  // namespace lanternwick
