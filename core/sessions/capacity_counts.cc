#include "core/sessions/capacity_counts.h"

#include <algorithm>
#include <atomic>

#include "core/sessions/capacity_json.h"

namespace lanternwick {
namespace {

constexpr int64_t kQuietSeconds = 1800;

std::atomic<ProtectedSessionsHook>& hook_slot() {
  static std::atomic<ProtectedSessionsHook> slot{nullptr};
  return slot;
}

std::optional<uint32_t> session_pid(const json::Value& session) {
  const json::Value* pid = session.find("pid");
  return pid != nullptr ? json_u32(*pid) : std::nullopt;
}

const std::string* text_member(const json::Value& session, std::string_view key) {
  const json::Value* v = session.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool quiet_member(const json::Value& session) {
  const json::Value* v = session.find("quiet");
  return v != nullptr && v->is_bool() && v->as_bool();
}

uint64_t lane_used(const CapacityCounts& counts, const std::string& lane) {
  auto it = counts.lanes.find(lane);
  return it == counts.lanes.end() ? 0 : it->second;
}

}  // namespace

void install_protected_sessions_hook(ProtectedSessionsHook hook) {
  ProtectedSessionsHook none = nullptr;
  hook_slot().compare_exchange_strong(none, hook);
}

std::optional<ProtectedSessions> protected_sessions() {
  ProtectedSessionsHook hook = hook_slot().load();
  if (hook == nullptr) return std::nullopt;
  return hook();
}

std::map<std::string, uint64_t> pending_by_lane(const std::vector<Pending>& pending) {
  std::map<std::string, uint64_t> out;
  for (const Pending& p : pending) {
    ++out[p.lane && is_known_lane(*p.lane) ? *p.lane : (p.board ? "orvane" : "other")];
  }
  return out;
}

std::map<std::string, uint64_t> pending_by_group(const std::vector<Pending>& pending) {
  std::map<std::string, uint64_t> out;
  for (const Pending& p : pending) {
    for (const std::string& g : p.groups) ++out[g];
  }
  return out;
}

int64_t stall_threshold_seconds(const CapacityView& view, uint32_t pid) {
  auto it = view.cadences.find(pid);
  if (it != view.cadences.end() && it->second >= 5 && it->second <= 120) return int64_t{60} * it->second;
  return 900;
}

bool silent_in_turn(const CapacityView& view, uint32_t pid, int64_t now) {
  auto it = view.statuses.find(pid);
  if (it == view.statuses.end()) return false;
  const ProcessStatus& s = it->second;
  if (s.status != "busy" && s.status != "shell") return false;
  return s.last_activity && now - *s.last_activity >= stall_threshold_seconds(view, pid);
}

SessionClass classify_session(const json::Value& session, const CapacityView& view, int64_t now) {
  const std::optional<uint32_t> pid = session_pid(session);
  const ProcessStatus* s = nullptr;
  if (pid) {
    auto it = view.statuses.find(*pid);
    if (it != view.statuses.end()) s = &it->second;
  }
  if (s == nullptr) return quiet_member(session) ? SessionClass::quiet : SessionClass::counted;
  auto held = [&]() -> std::optional<SessionClass> {
    if (view.limit_stops.count(s->session_id)) return SessionClass::on_limit_stop;
    if (view.own_waits.count(s->session_id)) return SessionClass::on_waits;
    return std::nullopt;
  };
  if (s->status == "busy" || s->status == "shell") {
    if (!silent_in_turn(view, *pid, now)) return SessionClass::counted;
    auto progress = view.progress.find(*pid);
    if (progress == view.progress.end() || progress->second) return SessionClass::counted;
    return held().value_or(SessionClass::stalled);
  }
  if (auto h = held()) return *h;
  if (s->last_activity) return now - *s->last_activity >= kQuietSeconds ? SessionClass::quiet : SessionClass::counted;
  return quiet_member(session) ? SessionClass::quiet : SessionClass::counted;
}

bool session_is_protected(const json::Value& session, const CapacityView& view) {
  if (const std::string* folder = text_member(session, "folder");
      folder != nullptr && folder_within_roots(*folder, view.protected_sessions.folders)) {
    return true;
  }
  if (view.protected_sessions.session_ids.empty()) return false;
  const std::optional<uint32_t> pid = session_pid(session);
  if (!pid) return false;
  auto it = view.statuses.find(*pid);
  if (it == view.statuses.end() || it->second.session_id.empty()) return false;
  const auto& ids = view.protected_sessions.session_ids;
  return std::find(ids.begin(), ids.end(), it->second.session_id) != ids.end();
}

CapacityCounts count_capacity(const json::Value& machine_view, const CapacityView& view, int64_t now) {
  CapacityCounts c;
  c.lanes = view.pending_by_lane;
  c.pending = c.used = view.board_pending + view.other_pending;
  c.board_used = view.board_pending;
  const json::Value* degraded = machine_view.is_object() ? machine_view.find("degraded") : nullptr;
  c.reliable = degraded == nullptr || !degraded->is_array() || degraded->items().empty();
  std::map<std::string, bool> seen;  // launch id -> counted
  for (const json::Value& session : view.sessions) {
    ++c.total;
    const SessionClass cls = classify_session(session, view, now);
    const std::string* launch = text_member(session, "launch_id");
    if (launch != nullptr) seen[*launch] = cls == SessionClass::counted;
    switch (cls) {
      case SessionClass::quiet: ++c.quiet; continue;
      case SessionClass::on_limit_stop: ++c.on_limit_stop; continue;
      case SessionClass::on_waits: ++c.on_waits; continue;
      case SessionClass::stalled: ++c.stalled; continue;
      case SessionClass::counted: break;
    }
    ++c.used;
    std::string lane = "other";
    if (session_is_protected(session, view)) {
      lane = "protected";
    } else if (launch != nullptr) {
      auto known = view.launch_lanes.find(*launch);
      if (known != view.launch_lanes.end()) {
        lane = known->second;
      } else if (view.board_dispatches.count(*launch)) {
        lane = "orvane";
      }
    }
    ++c.lanes[lane];
  }
  for (const std::string& launch : view.board_dispatches) {
    auto it = seen.find(launch);
    if (it == seen.end() || it->second) ++c.board_used;
  }
  return c;
}

json::Value capacity_summary(const SessionLimit& limit, const CapacityCounts& counts, const json::Value& machine_view) {
  const std::optional<uint32_t> share = board_share_of_limit(limit);
  const bool has_limit = limit.cap.has_value();
  json::Value from;
  json::Value floor_percent;
  if (has_limit) {
    if (limit.board) {
      from = json::Value::string("set");
    } else if (limit.board_lane_floor) {
      from = json::Value::string("lane_floors");
      floor_percent = json::Value::unsigned_integer(*limit.board_lane_floor);
    } else {
      from = json::Value::string("default");
    }
  }
  const uint64_t cap = limit.cap.value_or(0);
  const bool at_capacity = has_limit && counts.used >= cap;
  const bool board_refused = has_limit && counts.used >= cap && counts.reliable && share && counts.board_used >= *share;
  auto copied = [&](std::string_view key) {
    const json::Value* v = machine_view.is_object() ? machine_view.find(key) : nullptr;
    return v != nullptr ? *v : json::Value();
  };
  return sorted_json({
      {"cap", json_opt_u32(limit.cap)},
      {"board_share", json_opt_u32(share)},
      {"board_share_set", json::Value::boolean(limit.board.has_value())},
      {"board_share_from", std::move(from)},
      {"board_lane", json::Value::string("orvane")},
      {"board_floor_percent", std::move(floor_percent)},
      {"used", json::Value::unsigned_integer(counts.used)},
      {"free", has_limit ? json::Value::unsigned_integer(cap > counts.used ? cap - counts.used : 0) : json::Value()},
      {"at_capacity", json::Value::boolean(at_capacity)},
      {"board_used", json::Value::unsigned_integer(counts.board_used)},
      {"board_free", share ? json::Value::unsigned_integer(*share > counts.board_used ? *share - counts.board_used : 0)
                           : json::Value()},
      {"board_admitted", json::Value::boolean(!board_refused)},
      {"total", json::Value::unsigned_integer(counts.total)},
      {"quiet", json::Value::unsigned_integer(counts.quiet)},
      {"on_limit_stop", json::Value::unsigned_integer(counts.on_limit_stop)},
      {"on_waits", json::Value::unsigned_integer(counts.on_waits)},
      {"stalled", json::Value::unsigned_integer(counts.stalled)},
      {"pending", json::Value::unsigned_integer(counts.pending)},
      {"counted", json::Value::string(kCountedRule)},
      {"quiet_after_minutes", json::Value::unsigned_integer(30)},
      {"cadence_minutes", json::Value::unsigned_integer(15)},
      {"observed_at", copied("observed_at")},
      {"degraded", copied("degraded")},
  });
}

std::optional<std::vector<LaneFloor>> protected_lane_floors() {
  std::optional<std::vector<LaneFloor>> floors;
  LaneFloorsRead read = load_lane_floors();
  if (read.state == LaneFloorsRead::State::read) floors = std::move(read.floors);
  std::optional<ProtectedSessions> hook = protected_sessions();
  if (hook && hook->slots > 0) {
    if (!floors) floors.emplace();
    auto it = std::find_if(floors->begin(), floors->end(), [](const LaneFloor& f) { return f.lane == "protected"; });
    if (it != floors->end()) {
      it->slots = std::max(it->slots, hook->slots);
      it->is_protected = true;
    } else {
      LaneFloor f;
      f.lane = "protected";
      f.slots = hook->slots;
      f.is_protected = true;
      floors->push_back(std::move(f));
    }
  }
  return floors;
}

std::string effective_lane(const std::optional<std::string>& lane, bool board) {
  if (lane && is_known_lane(*lane)) return *lane;
  return board ? "orvane" : "other";
}

bool lane_admits(const SessionLimit& limit, const CapacityCounts& counts, bool board,
                 const std::optional<std::string>& lane, const std::optional<std::vector<LaneFloor>>& floors) {
  if (!limit.cap) return true;
  const uint64_t cap = *limit.cap;
  const uint64_t share = board_share_of_limit(limit).value_or(0);
  if (!floors) {
    if (counts.used < cap || !counts.reliable) return true;
    if (!board) return false;
    return counts.board_used < share;
  }
  if (!counts.reliable) return true;
  const std::string x = effective_lane(lane, board);
  const LaneFloor* own = nullptr;
  if (floors->empty()) {
    if (counts.used < cap) return true;
  } else {
    for (const LaneFloor& f : *floors) {
      if (f.lane == x) {
        own = &f;
        break;
      }
    }
    if (own != nullptr && own->is_protected) return true;
    if (own != nullptr && own->cap_percent) {
      if (cap == 0 || lane_used(counts, x) >= share_of_percent(*limit.cap, *own->cap_percent)) return false;
    }
    auto reserved = [&](const LaneFloor& e) {
      const uint64_t room = e.lane == "protected" ? std::min<uint64_t>(e.slots, cap / 2) : std::min<uint64_t>(e.slots, cap);
      const uint64_t used = lane_used(counts, e.lane);
      return room > used ? room - used : 0;
    };
    uint64_t others = 0;
    for (const LaneFloor& e : *floors) {
      if (e.lane != x) others += reserved(e);
    }
    if (counts.used + others < cap) return true;
    if (x != "protected") {
      uint64_t protected_room = 0;
      for (const LaneFloor& e : *floors) {
        if (e.lane == "protected") protected_room += reserved(e);
      }
      if (protected_room > 0 && counts.used + protected_room >= cap) return false;
    }
  }
  if (x == "orvane") {
    const uint64_t load = std::max(counts.board_used, lane_used(counts, "orvane"));
    return load < share;
  }
  if (own == nullptr) return false;
  uint64_t floor = std::min<uint64_t>(own->slots, cap);
  if (own->floor_percent > 0 && cap > 0) floor = std::max<uint64_t>(floor, share_of_percent(*limit.cap, own->floor_percent));
  return lane_used(counts, x) < floor;
}

bool board_reserve_admits(const SessionLimit& limit, const CapacityCounts& counts, const std::string& lane,
                          const std::optional<std::vector<LaneFloor>>& floors, bool board_waiting) {
  if (!floors || !limit.cap || !counts.reliable) return true;
  if (lane == "protected" || lane == "orvane" || lane == "hotfix") return true;
  const uint64_t cap = *limit.cap;
  const uint64_t b = std::max(counts.board_used, lane_used(counts, "orvane"));
  if (!board_waiting && b == 0) return true;
  if (cap >= 2 && counts.used <= b) return true;
  const uint64_t share = board_share_of_limit(limit).value_or(0);
  return counts.used + (share > b ? share - b : 0) < cap;
}

}  // namespace lanternwick
