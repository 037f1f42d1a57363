// Room of a group on another machine, judged from that machine's last usage report: which of the
// group's accounts have room there now or within a lookahead, and for one machine how many, and
// whether the group counts as in use there. Also the time a group's accounts with room run dry,
// read from a usage forecast report. The coverage update and the machine feed read these.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"
#include "core/remote/remote_usage.h"

namespace lanternwick {

// A report that can be judged: it has `as_of` and fewer than 3 reads failed since it.
bool machine_read_is_current(const MachineRead& read);

// The ids of the machine's group's accounts that have room on the machine now, or whose
// blocking windows all reset within `lookahead` seconds; in store order.
std::vector<std::string> remote_room_accounts(const Snapshot& snapshot, const Machine& machine,
                                              const MachineRead& read, int64_t lookahead, int64_t now);

struct RemoteGroupRoom {
  uint64_t room = 0;
  bool in_use = false;
  uint64_t account_count = 0;
  friend bool operator==(const RemoteGroupRoom&, const RemoteGroupRoom&) = default;
};

// None (unknown) without a current report for the machine.
std::optional<RemoteGroupRoom> remote_group_room(const Snapshot& snapshot, const Machine& machine,
                                                 const MachineRead* read, bool critical, int64_t lookahead,
                                                 int64_t now);

// The group's "ready_lasts_until" in the forecast `report`, unless an account comes back at or
// before it ("next_back_at"); none when the report has no such integer for the group.
std::optional<int64_t> group_dry_time(const json::Value& report, std::string_view group);

}  // namespace lanternwick
