#include "runtime/sessions/capacity_view.h"

#include <cstdint>
#include <vector>

#include "base/json/json_members.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/processor_progress.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/session_monitors.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/dispatch_launches.h"
#include "runtime/sessions/machine_sessions.h"

namespace lanternwick {
namespace {

using json::text_of;

constexpr int64_t kWaitGraceSeconds = 600;
constexpr int64_t kCronWindowSeconds = 21'600;

const json::Value::Items& sessions_of(const json::Value& machine_view) {
  static const json::Value::Items none;
  const json::Value* s = machine_view.is_object() ? machine_view.find("sessions") : nullptr;
  return s != nullptr && s->is_array() ? s->items() : none;
}

std::optional<int64_t> millis_as_seconds(const json::Value& status, std::string_view key) {
  const json::Value* v = status.find(key);
  auto ms = v != nullptr ? json_i64(*v) : std::nullopt;
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

// The cadence in minutes a launch declared, when 5 to 120.
std::optional<uint32_t> launch_cadence(const std::filesystem::path& data_folder, const std::string& launch_id) {
  auto record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return std::nullopt;
  const json::Value* v = record->find("cadence_min");
  auto minutes = v != nullptr ? json_u32(*v) : std::nullopt;
  if (!minutes || *minutes < 5 || *minutes > 120) return std::nullopt;
  return minutes;
}

}  // namespace

std::map<std::string, std::string> launch_lanes(const std::filesystem::path& data_folder,
                                                const json::Value& machine_view) {
  std::map<std::string, std::string> out;
  for (const json::Value& session : sessions_of(machine_view)) {
    const std::string* launch = text_of(session, "launch_id");
    if (launch == nullptr || out.count(*launch)) continue;
    auto record = read_launch_record(data_folder, *launch);
    if (!record || !record->is_object()) continue;
    const std::string* lane = text_of(*record, "lane");
    if (lane != nullptr && is_known_lane(*lane)) out[*launch] = *lane;
  }
  return out;
}

CapacityView capacity_view(const std::filesystem::path& data_folder, const json::Value& machine_view, int64_t now,
                           const Clock& clock) {
  CapacityView view;
  view.sessions = sessions_of(machine_view);
  const std::vector<Pending> pending = load_board_pending(data_folder, now);
  for (const Pending& p : pending) ++(p.board ? view.board_pending : view.other_pending);
  view.pending_by_lane = pending_by_lane(pending);
  view.pending_by_group = pending_by_group(pending);
  std::vector<uint32_t> claude_pids;
  for (const json::Value& session : view.sessions) {
    const std::string* agent = text_of(session, "agent");
    const json::Value* pid = session.find("pid");
    auto p = pid != nullptr ? json_u32(*pid) : std::nullopt;
    if (agent != nullptr && *agent == "claude-code" && p) claude_pids.push_back(*p);
  }
  // The task board's launches: those of the running sessions it started, and the runs on its work
  // list, seen among the sessions or not yet.
  std::vector<std::string> launch_ids;
  for (const json::Value& session : view.sessions) {
    if (const std::string* launch = text_of(session, "launch_id")) launch_ids.push_back(*launch);
  }
  view.board_dispatches = live_board_launches(data_folder, launch_ids, clock);
  if (auto hook = protected_sessions()) view.protected_sessions = std::move(*hook);
  if (!claude_pids.empty()) {
    for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
      const json::Value* pid_value = file.status.find("pid");
      auto pid = pid_value != nullptr ? json_u32(*pid_value) : std::nullopt;
      if (!pid || std::find(claude_pids.begin(), claude_pids.end(), *pid) == claude_pids.end()) continue;
      ProcessStatus s;
      if (const std::string* status = text_of(file.status, "status")) s.status = *status;
      if (const std::string* id = text_of(file.status, "sessionId")) s.session_id = *id;
      std::optional<int64_t> status_at = millis_as_seconds(file.status, "statusUpdatedAt");
      if (!status_at) status_at = millis_as_seconds(file.status, "updatedAt");
      std::optional<int64_t> written;
      const std::string* cwd = text_of(file.status, "cwd");
      if (cwd != nullptr && !s.session_id.empty()) written = read_agent_session_dirs(file.config, *cwd, s.session_id);
      s.last_activity = status_at;
      if (written) s.last_activity = std::max(status_at.value_or(*written), *written);
      view.statuses[*pid] = std::move(s);
    }
  }
  view.limit_stops = held_recovery_sessions(data_folder, now);
  for (const auto& entry : view.statuses) {
    const ProcessStatus& s = entry.second;
    if (s.session_id.empty()) continue;
    const SessionMonitor m = read_session_monitor(data_folder, s.session_id);
    const int64_t last = s.last_activity.value_or(now);
    if ((m.hold_until && now < *m.hold_until) || (m.until && now - kWaitGraceSeconds < *m.until) ||
        (m.crons > 0 && now - last < kCronWindowSeconds)) {
      view.own_waits.insert(s.session_id);
    }
  }
  for (const json::Value& session : view.sessions) {
    const json::Value* pid_value = session.find("pid");
    auto pid = pid_value != nullptr ? json_u32(*pid_value) : std::nullopt;
    const std::string* launch = text_of(session, "launch_id");
    if (!pid || launch == nullptr || !view.statuses.count(*pid)) continue;
    if (auto cadence = launch_cadence(data_folder, *launch)) view.cadences[*pid] = *cadence;
  }
  std::vector<uint32_t> silent;
  for (const auto& entry : view.statuses) {
    if (silent_in_turn(view, entry.first, now)) silent.push_back(entry.first);
  }
  // A process read for the first time has no previous reading, so no answer: it counts.
  for (const auto& answer : processor_progress(silent)) view.progress[answer.first] = answer.second;
  return view;
}

CapacityState capacity_state(const std::filesystem::path& data_folder, const json::Value& machine_view, int64_t now,
                             const Clock& clock) {
  CapacityState state;
  if (auto limit = load_capacity(data_folder); limit.ok()) state.limit = *limit;
  state.view = capacity_view(data_folder, machine_view, now, clock);
  state.counts = count_capacity(machine_view, state.view, now);
  state.summary = capacity_summary(state.limit, state.counts, machine_view);
  return state;
}

}  // namespace lanternwick
