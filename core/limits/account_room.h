// Whether a subscription account can take more work: this machine's own usable seats, the room
// threshold and age limit that apply to a group, and the room test on fresh, healthy figures.
// The coverage update, the coverage items of the health report and the room check of other
// machines share these. They read only what they are given and never fail.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/account_records.h"
#include "core/records/policy_records.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// How far the account has used up its allowance by its last reading: the greatest percentage of
// the windows that are not feature windows, a percentage that is not a number passed over while
// another of them has a number (so not a number when none has one); the reading's own without
// windows; none when every window is a feature window.
std::optional<double> highest_used_percent(const Usage& usage);

// Enabled, signed in by subscription, and neither in use on another machine, given to an agent
// nor a seat delegated to this computer.
bool is_own_usable_seat(const Snapshot& snapshot, const Account& account);

struct RoomPolicy {
  int64_t max_age_seconds = 300;
  double threshold_percent = 80;  // threshold minus hysteresis, kept within 1..100
};

// The first "managed" policy of the provider and group, else the group's default policy.
RoomPolicy group_room_policy(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool);

// Some limit window has a reset time at or before `at`.
bool window_reset_since(const std::vector<UsageWindow>& windows, int64_t at);

struct RoomNow {
  bool room = false;
  double used_percent = 0;  // meaningful only with room
};

// Room now by figures at most the group's age limit old (an hour at least with `long_age`),
// checked "ok", not outdated by a reset, and below the group's room threshold. Accounts in
// either exclusion set have none.
RoomNow account_has_room_now(const std::vector<RotationPolicy>& policies, std::string_view pool,
                             const Account& account, const std::set<std::string>& excluded,
                             const std::set<std::string>& also_excluded, int64_t now, bool long_age);

}  // namespace lanternwick
