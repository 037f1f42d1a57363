// The counting rule of this computer's session limit and the two admission checks built on it.
// A `CapacityView` holds everything one count needs (gathered by runtime/sessions/capacity_view);
// `count_capacity` classes every running session once (counted, quiet, on a limit stop, on a wait
// of its own, stalled) and adds the live reservations; `capacity_summary` states the counts and
// the limit as the JSON the capacity status, refusals and the queue summary build on.
// `lane_admits` and `board_reserve_admits` decide whether a start of a lane may take a slot.
// The protected sessions hook is a process-wide set-once slot: the account service installs it at
// its start; a process that never does has no protected sessions.
// Thread-safety: pure functions; the hook slot is written once and read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json_value.h"
#include "core/sessions/board_pool.h"
#include "core/sessions/lane_floors.h"
#include "core/sessions/session_limit.h"

namespace lanternwick {

inline constexpr char kCountedRule[] =
    "live Claude Code and Codex sessions doing work: a session quiet for 30 minutes outside a turn, on a limit "
    "stop or on a wait of its own is not counted, nor one in a turn that wrote nothing for its cadence (15 "
    "minutes unless its launch declared another) and used no CPU since the previous read (stalled)";

// What the protected registry gives: the folders and session ids of its members and the slots of
// the lane "protected".
struct ProtectedSessions {
  std::vector<std::string> folders;
  std::vector<std::string> session_ids;
  uint32_t slots = 0;
};
using ProtectedSessionsHook = std::optional<ProtectedSessions> (*)();

// Installs the hook once per process; a later call leaves the first in place.
void install_protected_sessions_hook(ProtectedSessionsHook hook);
// The hook's answer; none without a hook.
std::optional<ProtectedSessions> protected_sessions();

struct ProcessStatus {
  std::string status = "unknown";
  std::string session_id;
  std::optional<int64_t> last_activity;
};

struct CapacityView {
  json::Value::Items sessions;  // of the machine sessions view
  ProtectedSessions protected_sessions;
  std::unordered_map<uint32_t, ProcessStatus> statuses;
  std::set<std::string> limit_stops;
  std::set<std::string> own_waits;
  std::unordered_map<uint32_t, uint32_t> cadences;
  std::unordered_map<uint32_t, bool> progress;
  std::set<std::string> board_dispatches;
  std::map<std::string, std::string> launch_lanes;
  std::map<std::string, uint64_t> pending_by_lane;
  std::map<std::string, uint64_t> pending_by_group;
  uint64_t board_pending = 0;
  uint64_t other_pending = 0;
};

struct CapacityCounts {
  std::map<std::string, uint64_t> lanes;
  uint64_t used = 0;
  uint64_t quiet = 0;
  uint64_t on_limit_stop = 0;
  uint64_t on_waits = 0;
  uint64_t stalled = 0;
  uint64_t board_used = 0;
  uint64_t pending = 0;
  uint64_t total = 0;
  bool reliable = true;
};

enum class SessionClass { counted, quiet, on_limit_stop, on_waits, stalled };

std::map<std::string, uint64_t> pending_by_lane(const std::vector<Pending>& pending);
std::map<std::string, uint64_t> pending_by_group(const std::vector<Pending>& pending);

// The silence after which a session in a turn may be stalled: its cadence when 5 to 120 minutes,
// else 15 minutes.
int64_t stall_threshold_seconds(const CapacityView& view, uint32_t pid);
// True when the session in a turn at `pid` went silent past its threshold (so the sampler is asked).
bool silent_in_turn(const CapacityView& view, uint32_t pid, int64_t now);

SessionClass classify_session(const json::Value& session, const CapacityView& view, int64_t now);
// True when the session lies in a protected folder or runs a protected session id.
bool session_is_protected(const json::Value& session, const CapacityView& view);

CapacityCounts count_capacity(const json::Value& machine_view, const CapacityView& view, int64_t now);
json::Value capacity_summary(const SessionLimit& limit, const CapacityCounts& counts, const json::Value& machine_view);

// The lane floors with the protected registry's slots applied; none when neither gives any.
std::optional<std::vector<LaneFloor>> protected_lane_floors();

// A lane name when known, else "orvane" for the board and "other" otherwise.
std::string effective_lane(const std::optional<std::string>& lane, bool board);

bool lane_admits(const SessionLimit& limit, const CapacityCounts& counts, bool board,
                 const std::optional<std::string>& lane, const std::optional<std::vector<LaneFloor>>& floors);
bool board_reserve_admits(const SessionLimit& limit, const CapacityCounts& counts, const std::string& lane,
                          const std::optional<std::vector<LaneFloor>>& floors, bool board_waiting);

}  // namespace lanternwick
