#include "runtime/sessions/restart_runner.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/path_components.h"
#include "core/agents/full_access_preset.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/login_path.h"
#include "core/programs/processes.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_command_line.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_home_files.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_monitors.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "runtime/sessions/machine_sessions.h"

namespace lanternwick {
namespace {

constexpr int64_t kQuietSecs = 120;
constexpr int64_t kSettleSecs = 60;
constexpr int64_t kBackSecs = 300;
constexpr int64_t kBusySecs = 86'400;
constexpr int64_t kCallerWaitSecs = 900;
constexpr int64_t kCallerBackSecs = 600;
constexpr int64_t kMonitorGraceSecs = 600;
constexpr size_t kInFlight = 3;

bool is_folder(const std::filesystem::path& path) {
  auto status = platform::file_status(path.string());
  return status.ok() && status->is_directory();
}

bool is_regular(const std::filesystem::path& path) {
  auto status = platform::file_status(path.string());
  return status.ok() && status->is_regular();
}

bool under_way(const std::string& state) { return state == "pending" || state == "ending" || state == "resuming"; }

WaveEntry* find_entry(std::vector<WaveEntry>& entries, std::string_view session) {
  for (WaveEntry& e : entries) {
    if (e.session == session) return &e;
  }
  return nullptr;
}

bool monitor_waits(const std::filesystem::path& data_folder, const std::string& session, int64_t now) {
  const SessionMonitor monitor = read_session_monitor(data_folder, session);
  // A wake-up time may be any 64-bit number, so the grace is taken from now.
  return monitor.crons != 0 || (monitor.until && now - kMonitorGraceSecs < *monitor.until) ||
         (monitor.hold_until && now < *monitor.hold_until);
}

json::Value resumable_record(const WaveEntry& e, const std::string& reason, int64_t at) {
  return json::Value::object({{"at", json::Value::signed_integer(at)},
                              {"by", json::Value::string("wave")},
                              {"config", json::Value::string(e.config)},
                              {"cwd", json::Value::string(e.cwd)},
                              {"reason", json::Value::string(reason)},
                              {"session", json::Value::string(e.session)}});
}

struct Outcome {
  std::string state;
  std::optional<std::string> reason;
};

Outcome failed(std::string reason) { return Outcome{"failed", std::move(reason)}; }

// Ends one session and starts its resume; runs without the wave lock.
Outcome end_and_resume(const std::filesystem::path& data_folder, const RestartWave& wave, const WaveEntry& entry,
                       const IndexedSession& seen, const Clock& clock, const platform::EnvLookup& env) {
  const std::optional<std::filesystem::path> claude = find_program("claude", env);
  if (!claude) return failed("cannot_resume");
  if (path_lies_under(entry.config, data_folder.string()) && is_folder(entry.config)) {
    (void)write_claude_json(entry.config, entry.cwd);
  }
  ResumeRequest request;
  request.home = entry.config;
  request.work_folder = entry.cwd;
  request.session_id = entry.session;
  request.program = claude->string();
  request.extra_args = claude_full_access_args(data_folder.string());
  if (entry.caller) request.prompt = caller_resume_prompt(wave);
  std::string script = build_resume_script(request, capture_login_path(), env);
  if (entry.launch_id) script = add_launch_id_export(std::move(script), *entry.launch_id);

  if (entry.in_place && entry.launch_id) {
    const std::filesystem::path path = in_place_script_path(data_folder, wave.id, entry.session);
    if (!write_private_script(path.string(), script).ok()) return failed("not_written");
    Result<RestartAnswer> answer = ask_host_restart(data_folder, *entry.launch_id, path.string());
    if (!answer.ok()) return failed(answer.message() == host_channel_message::kBusy ? "host_busy" : "host_gone");
    if (*answer == RestartAnswer::refused) return failed("host_refused");
    return Outcome{"resuming", std::nullopt};
  }
  const std::filesystem::path path = resume_script_path(data_folder, wave.id, entry.session);
  if (!create_folders(path.parent_path().string(), 0700) || !write_private_script(path.string(), script).ok()) {
    return failed("not_written");
  }
  if (has_protection_marker(entry.pid)) return failed("protected");
  // The stop is bound to the process seen with its start time: a reused pid is never signalled.
  if (!stop_process(static_cast<int32_t>(entry.pid), seen.start_ticks)) {
    return failed("still_running");
  }
  const int64_t at = std::max<int64_t>(clock.unix_now_secs(), 0);
  append_resumable_log(data_folder, resumable_record(entry, "restart", at));
  (void)mark_session_resuming(data_folder, entry.session, at);
  if (!open_terminal(path, env).ok()) {
    (void)clear_session_resuming(data_folder, entry.session);
    return failed("not_started");
  }
  return Outcome{"resuming", std::nullopt};
}

}  // namespace

std::map<std::string, IndexedSession> index_agent_sessions(const std::vector<AgentSessionRow>& rows, int64_t now) {
  std::map<std::string, IndexedSession> index;
  for (const AgentSessionRow& row : rows) {
    IndexedSession seen;
    seen.pid = row.pid;
    seen.start_ticks = row.start_ticks;
    // A subagent writes its own files while the session's transcript stays still.
    seen.last_write = read_agent_session_dirs(row.config, row.folder, row.session_id);
    seen.turn_over = row.status == "idle" && row.tree_read && row.commands == 0 &&
                     (!seen.last_write || *seen.last_write <= now - kQuietSecs);
    index[row.session_id] = seen;
  }
  return index;
}

void set_entry_state(std::vector<WaveEntry>& entries, std::string_view session, const std::string& state,
                     const std::optional<std::string>& reason, bool set_ended, int64_t now) {
  WaveEntry* e = find_entry(entries, session);
  if (e == nullptr) return;
  e->state = state;
  e->reason = reason;
  if (set_ended) e->ended_at = now;
}

std::string caller_resume_prompt(const RestartWave& wave) {
  uint64_t back = 0, failed_count = 0, waiting = 0;
  for (const WaveEntry& e : wave.sessions) {
    if (e.caller) continue;
    if (e.state == "back" || e.state == "continuing") ++back;
    if (e.state == "failed") ++failed_count;
    if (under_way(e.state)) ++waiting;
  }
  return "Lanternwick restarted this session in restart wave " + wave.id +
         " to load new skills and tools. Of the other sessions, " + std::to_string(back) + " came back, " +
         std::to_string(failed_count) + " failed and " + std::to_string(waiting) +
         " still wait for their turn to end. Call lanternwick_sessions_restart_status for the details, then "
         "continue your task from where you left off.";
}

// A record may hold any time, so its times are compared with now less a span, never subtracted.
void run_restart_wave(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                      const platform::EnvLookup& env) {
  std::optional<UniqueFd> lock = lock_waves(data_folder);
  if (!lock) return;  // the next tick tries again; nothing is changed without the lock
  std::optional<RestartWave> running;
  for (RestartWave& listed : restart_records(data_folder, now)) {
    if (!listed.done_at) {
      running = std::move(listed);
      break;
    }
  }
  if (!running) return;
  RestartWave& wave = *running;
  std::map<std::string, IndexedSession> index = index_agent_sessions(read_agent_session_registry(data_folder, clock), now);
  auto seen = [&index](const WaveEntry& e) -> const IndexedSession* {
    auto it = index.find(e.session);
    return it == index.end() ? nullptr : &it->second;
  };

  // Entries a stopped call left "ending".
  for (WaveEntry& e : wave.sessions) {
    if (e.state != "ending") continue;
    const IndexedSession* s = seen(e);
    if (s != nullptr && s->pid == e.pid) {
      e.state = "pending";
    } else if (s != nullptr || e.in_place) {
      e.state = "resuming";
    } else if (e.ended_at && *e.ended_at > now - kSettleSecs) {
      continue;
    } else {
      (void)mark_session_resuming(data_folder, e.session, now);
      const std::filesystem::path script = resume_script_path(data_folder, wave.id, e.session);
      if (is_regular(script) && open_terminal(script, env).ok()) {
        e.state = "resuming";
      } else {
        (void)clear_session_resuming(data_folder, e.session);
        e.state = "failed";
        e.reason = "not_started";
      }
    }
  }
  std::set<std::string> were_resuming;
  for (const WaveEntry& e : wave.sessions) {
    if (e.state == "resuming") were_resuming.insert(e.session);
  }

  for (WaveEntry& e : wave.sessions) {
    const IndexedSession* s = seen(e);
    if (e.state == "back") {
      if (e.caller && e.back_at && s != nullptr && s->last_write && *s->last_write > *e.back_at) e.state = "continuing";
    } else if (e.state == "pending") {
      if (s == nullptr) {
        e.state = "failed";
        e.reason = "gone";
      } else if (s->pid != e.pid) {
        e.state = "skipped";
        e.reason = "changed_since_plan";
      } else if (wave.at <= now - kBusySecs) {
        e.state = "skipped";
        e.reason = "still_busy";
      }
    } else if (e.state == "resuming") {
      if (s != nullptr && s->pid != e.pid) {
        e.state = "back";
        e.back_at = now;
      } else if (e.ended_at && *e.ended_at <= now - kBackSecs) {
        e.state = "failed";
        e.reason = "not_back";
      }
    }
  }

  size_t in_flight = 0;
  bool others_under_way = false;
  for (const WaveEntry& e : wave.sessions) {
    if (e.state == "ending" || e.state == "resuming") ++in_flight;
    if (!e.caller && under_way(e.state)) others_under_way = true;
  }
  std::vector<std::string> chosen;
  if (!index.empty()) {
    for (const WaveEntry& e : wave.sessions) {
      if (chosen.size() + in_flight >= kInFlight) break;
      const IndexedSession* s = seen(e);
      if (e.state != "pending" || s == nullptr || !s->turn_over) continue;
      if (e.caller && others_under_way && wave.at > now - kCallerWaitSecs) continue;
      chosen.push_back(e.session);
    }
  }

  if (!wave.done_at) {
    bool open = false;
    for (const WaveEntry& e : wave.sessions) {
      if (under_way(e.state)) open = true;
      if (e.caller && e.state == "back" && e.back_at && *e.back_at > now - kCallerBackSecs) open = true;
    }
    if (!open) wave.done_at = now;
  }
  // Sessions resumed in a terminal that came back in this call.
  for (const WaveEntry& e : wave.sessions) {
    if (e.state == "back" && !e.in_place && were_resuming.count(e.session)) {
      append_resumable_log(data_folder, resumable_record(e, "restart_back", now));
    }
  }

  const std::set<std::string> limited = held_recovery_sessions(data_folder, now);
  for (const std::string& session : chosen) {
    WaveEntry* e = find_entry(wave.sessions, session);
    if (e == nullptr || e->state != "pending") continue;
    const std::map<std::string, IndexedSession> fresh =
        index_agent_sessions(read_agent_session_registry(data_folder, clock), now);
    auto now_seen = fresh.find(session);
    if (now_seen == fresh.end() || now_seen->second.pid != e->pid || !now_seen->second.turn_over) continue;
    if (limited.count(session) || monitor_waits(data_folder, session, now)) {
      set_entry_state(wave.sessions, session, "skipped", "changed_since_plan", false, now);
      continue;
    }
    const std::optional<std::filesystem::path> transcript = agent_transcript_path(e->config, e->cwd, session);
    if (!is_folder(e->cwd) || !transcript || !is_regular(*transcript)) {
      set_entry_state(wave.sessions, session, "skipped", "cannot_resume", false, now);
      continue;
    }
    set_entry_state(wave.sessions, session, "ending", std::nullopt, true, now);
    (void)restart_wave_record(data_folder, wave);
    lock.reset();
    const WaveEntry entry = *find_entry(wave.sessions, session);
    const Outcome outcome = end_and_resume(data_folder, wave, entry, now_seen->second, clock, env);
    lock = lock_waves(data_folder);
    if (!lock) {
      log_event("restart_wave", {{"phase", "lock_unavailable"}});
      return;
    }
    if (std::optional<RestartWave> reread = restart_wave_status(data_folder, wave.id)) wave = std::move(*reread);
    set_entry_state(wave.sessions, session, outcome.state, outcome.reason, true, now);
    (void)restart_wave_record(data_folder, wave);
  }

  for (const WaveEntry& e : wave.sessions) {
    if (under_way(e.state)) continue;
    if (wave.done_at || !e.ended_at || *e.ended_at <= now - kBackSecs) {
      remove_wave_session_files(data_folder, wave.id, e.session);
    }
  }
  if (wave.done_at) {
    int64_t back = 0, failed_count = 0, skipped = 0;
    for (const WaveEntry& e : wave.sessions) {
      back += e.state == "back" || e.state == "continuing";
      failed_count += e.state == "failed";
      skipped += e.state == "skipped";
    }
    log_event("restart_wave", {{"phase", "done"}, {"back", back}, {"failed", failed_count}, {"skipped", skipped}});
  }
  (void)restart_wave_record(data_folder, wave);
}

}  // namespace lanternwick
