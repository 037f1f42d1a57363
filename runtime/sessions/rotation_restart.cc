#include "runtime/sessions/rotation_restart.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "base/json/json_members.h"
#include "core/credentials/claude_bindings.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/log/event_log.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/restart_waves.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/restart_plans.h"

namespace lanternwick {
namespace {

std::atomic<bool>& pending_flag() {
  static std::atomic<bool> pending{true};
  return pending;
}

}  // namespace

std::vector<WaveEntry> hold_back_entries(std::vector<WaveEntry> entries, const ProtectedRegistry& registry,
                                         std::vector<WaveSkip>& skipped) {
  std::vector<WaveEntry> unnamed;
  for (WaveEntry& entry : entries) {
    if (match_protected_registry(registry, entry.cwd, entry.session, entry.pid)) {
      skipped.push_back({entry.session, entry.cwd, "protected"});
    } else {
      unnamed.push_back(std::move(entry));
    }
  }
  std::vector<WaveEntry> in_place;
  for (WaveEntry& entry : unnamed) {
    if (entry.in_place) {
      in_place.push_back(std::move(entry));
    } else {
      skipped.push_back({entry.session, entry.cwd, "needs_window"});
    }
  }
  std::stable_sort(skipped.begin(), skipped.end(), [](const WaveSkip& a, const WaveSkip& b) { return a.session < b.session; });
  return in_place;
}

void note_proxy_rotation() { pending_flag().store(true); }

bool rotation_pending() { return pending_flag().load(); }

void restart_after_rotation(const std::filesystem::path& data_folder, int64_t now, const json::Value& document,
                            const std::vector<std::pair<std::string, uint32_t>>& processes, const Clock& clock) {
  if (!pending_flag().load()) return;
  const std::optional<ProxyRotated> rotation = read_proxy_rotated(data_folder);
  if (!rotation || rotation->taken) {
    pending_flag().store(false);
    return;
  }

  // The Claude Code sessions that still hold the old token.
  std::vector<json::Value> rows;
  std::map<std::string, std::string> modes;
  const json::Value* sessions = document.is_object() ? document.find("sessions") : nullptr;
  if (sessions != nullptr && sessions->is_array()) {
    for (const json::Value& row : sessions->items()) {
      const std::string* agent = json::text_of(row, "agent");
      if (agent == nullptr || *agent != "claude-code") continue;
      rows.push_back(row);
      const std::string* launch = json::text_of(row, "launch_id");
      if (launch == nullptr || modes.contains(*launch)) continue;
      if (const std::optional<json::Value> record = read_launch_record(data_folder, *launch)) {
        if (const std::string* mode = json::text_of(*record, "mode")) modes[*launch] = *mode;
      }
    }
  }
  std::vector<std::string> bound;
  if (auto bindings = load_claude_bindings(data_folder); bindings.ok()) {
    for (const ClaudeBinding& binding : *bindings) bound.push_back(binding.folder);
  }
  std::set<uint32_t> concerned_pids;
  for (const json::Value& session : rotated_token_sessions(rows, rotation->at, bound, {}, modes)) {
    if (const std::optional<int64_t> pid = json::integer_of(session, "pid"); pid && *pid > 0 && *pid <= 0xffffffff) {
      concerned_pids.insert(static_cast<uint32_t>(*pid));
    }
  }
  std::set<std::string> concerned;
  for (const auto& process : processes) {
    if (concerned_pids.contains(process.second)) concerned.insert(process.first);
  }
  if (concerned.empty()) {
    pending_flag().store(false);  // the record stays untaken: it needs no wave
    return;
  }

  const std::optional<UniqueFd> lock = lock_waves(data_folder);
  if (!lock) return;
  const std::vector<RestartWave> waves = restart_records(data_folder, now);
  if (std::any_of(waves.begin(), waves.end(), [](const RestartWave& w) { return !w.done_at; })) return;
  for (const RestartWave& wave : waves) {
    if (wave.at >= rotation->at) {
      mark_proxy_rotation_taken(data_folder, rotation->at, wave.id);
      pending_flag().store(false);
      return;
    }
  }
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), clock);
  if (registry.state == ProtectedRegistry::State::unmeasured) return;

  PlanFacts facts = plan_restart_wave(data_folder, std::nullopt, now, clock);
  std::erase_if(facts.sessions, [&](const AgentSessionRow& row) { return !concerned.contains(row.session_id); });
  RestartPlan plan = restart_eligibility(facts);
  plan.restart = hold_back_entries(std::move(plan.restart), registry, plan.skipped);
  if (plan.restart.empty()) {
    mark_proxy_rotation_taken(data_folder, rotation->at, std::nullopt);
    log_event("restart_wave", {{"phase", "nothing"},
                               {"reason", "token_rotated"},
                               {"skipped", static_cast<int64_t>(plan.skipped.size())}});
    pending_flag().store(false);
    return;
  }
  Result<RestartWave> wave = start_restart_wave(data_folder, plan, "token_rotated", "token_rotated", now);
  if (!wave.ok()) return;
  mark_proxy_rotation_taken(data_folder, rotation->at, wave->id);
  pending_flag().store(false);
}

}  // namespace lanternwick
