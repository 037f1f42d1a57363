#include "runtime/sessions/restart_plans.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/identifiers.h"
#include "base/json/json_members.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/log/event_log.h"
#include "core/programs/processes.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/session_markers.h"
#include "core/sessions/session_monitors.h"
#include "platform/process_table.h"

namespace lanternwick {
namespace {

constexpr int64_t kMonitorGraceSecs = 600;
constexpr int64_t kLaunchWindowSecs = 2'592'000;
constexpr int64_t kWaveKeptSecs = 2'592'000;
constexpr int kCallerDepth = 32;
constexpr size_t kReasonChars = 300;
constexpr size_t kEnvironCap = 256 * 1024;

constexpr char kPermissions[] =
    "Resumed sessions use Lanternwick's permission choice, as the duty officer's restarts do; a mode a session was "
    "started with is not carried.";
constexpr char kCallerWarning[] =
    "Every session listed under restart ends at the end of its current turn and is resumed as itself; the caller's "
    "own session restarts last, so end your turn after apply and you will be resumed with the wave's outcome.";
constexpr char kOthersWarning[] =
    "Every session listed under restart ends at the end of its current turn and is resumed as itself. Your own "
    "session is not in this restart (see skipped), so it is not resumed by the wave: keep working, and read "
    "lanternwick_sessions_restart_status for the outcome.";

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value time_or_null(const std::optional<int64_t>& at) {
  return at ? json::Value::signed_integer(*at) : json::Value();
}

// Keys in byte order, as every answer of these operations.
json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

bool caller_restarts(const std::vector<WaveEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const WaveEntry& e) { return e.caller; });
}

std::string how(bool in_place) { return in_place ? "in_place" : "terminal"; }

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The same folder component by component: a trailing or doubled slash makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return paths_equal(a.native(), b.native());
}

// The process's command line and environment, words joined by spaces; none when its environment
// cannot be read.
std::optional<std::string> process_words(uint32_t pid) {
  std::optional<std::string> environ = platform::read_process_file(pid, "environ", kEnvironCap);
  if (!environ) return std::nullopt;
  std::replace(environ->begin(), environ->end(), '\0', ' ');
  return platform::process_command(pid) + " " + utf8_lossy(*environ);
}

std::optional<std::string> find_caller(const std::vector<AgentSessionRow>& rows, uint32_t caller_pid,
                                       const Clock& clock) {
  const std::optional<ProcessTable> table = list_processes(clock);
  if (!table) return std::nullopt;
  uint32_t pid = caller_pid;
  for (int tried = 0; tried < kCallerDepth; ++tried) {
    for (const AgentSessionRow& row : rows) {
      if (row.pid == pid) return row.session_id;
    }
    auto it = table->find(pid);
    if (it == table->end()) return std::nullopt;
    pid = it->second.parent;
    if (pid == 0 || pid == 1) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> skip_reason(const PlanFacts& facts, const AgentSessionRow& row, size_t copies) {
  const std::string& id = row.session_id;
  if (row.kind != "interactive") return "not_interactive";
  if (is_protected_folder(row.folder)) return "protected";
  if (copies > 1) return "duplicate";
  if (facts.limited.count(id)) return "limit";
  if (facts.waiting.count(id)) return "has_waits";
  auto home = facts.homes.find(id);
  if (home != facts.homes.end() && !home->second) return "unknown_home";
  auto host = facts.hosts.find(id);
  if (host != facts.hosts.end() && host->second.status == HostStatus::too_old) return "host_too_old";
  if (host != facts.hosts.end() && host->second.status == HostStatus::busy) return "host_busy";
  if (host == facts.hosts.end() && row.host == "dashboards") return "console_not_hosted";
  if (facts.cannot_resume.count(id)) return "cannot_resume";
  return std::nullopt;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

HomeMarkers home_markers(std::string_view text, const std::filesystem::path& registry_home) {
  const std::string padded = " " + trim(text) + " ";
  HomeMarkers markers;
  markers.config_set = padded.find(" CLAUDE_CONFIG_DIR=") != std::string::npos;
  markers.config_is_registry_home =
      padded.find(" CLAUDE_CONFIG_DIR=" + registry_home.string() + " ") != std::string::npos;
  for (const char* name : {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (padded.find(std::string(" ") + name + "=") != std::string::npos) markers.credential_set = true;
  }
  return markers;
}

std::optional<std::filesystem::path> known_agent_home(const std::filesystem::path& registry_home,
                                                      const std::optional<std::filesystem::path>& launch_home,
                                                      const std::optional<HomeMarkers>& markers,
                                                      const std::optional<std::filesystem::path>& own_home) {
  if (!markers) return launch_home;
  if (!markers->config_set && !markers->credential_set) {
    if (own_home && same_path(registry_home, *own_home)) return registry_home;
    return std::nullopt;
  }
  if (launch_home) return launch_home;
  if (markers->config_is_registry_home && !markers->credential_set) return registry_home;
  return std::nullopt;
}

PlanFacts plan_restart_wave(const std::filesystem::path& data_folder, std::optional<uint32_t> caller_pid, int64_t now,
                            const Clock& clock, const platform::EnvLookup& env) {
  PlanFacts facts;
  facts.sessions = read_agent_session_registry(data_folder, clock);
  facts.limited = held_recovery_sessions(data_folder, now);
  std::set<std::string> live;
  for (const AgentSessionRow& row : facts.sessions) {
    live.insert(row.session_id);
    const SessionMonitor monitor = read_session_monitor(data_folder, row.session_id);
    // A wake-up time may be any 64-bit number, so the grace is taken from now.
    if (monitor.crons != 0 || (monitor.until && now - kMonitorGraceSecs < *monitor.until) ||
        (monitor.hold_until && now < *monitor.hold_until)) {
      facts.waiting.insert(row.session_id);
    }
  }

  struct LaunchHome {
    int64_t launched_at = 0;
    std::filesystem::path home;
  };
  std::map<std::string, LaunchHome> launch_homes;
  std::vector<std::pair<std::string, std::string>> hosted;
  for (const json::Value& record : launch_records_since(data_folder, now - kLaunchWindowSecs, clock)) {
    if (!record.is_object()) continue;
    const std::string* session = json::text_of(record, "provider_session_id");
    const std::string* launch = json::text_of(record, "launch_id");
    if (session == nullptr || launch == nullptr || !live.count(*session)) continue;
    std::optional<std::filesystem::path> home;
    const std::string* config = json::text_of(record, "config_dir");
    if (config != nullptr && !config->empty() && config->front() == '/') {
      home = *config;
    } else {
      home = session_home_path(data_folder, record);
    }
    if (home) {
      const std::optional<int64_t> at = json::integer_of(record, "launched_at");
      const int64_t launched_at = at && *at >= 0 ? *at : 0;
      auto it = launch_homes.find(*session);
      if (it == launch_homes.end() || it->second.launched_at <= launched_at) {
        launch_homes[*session] = LaunchHome{launched_at, *home};
      }
    }
    if (read_session_record(data_folder, *launch)) hosted.emplace_back(*session, *launch);
  }

  // One thread per host: a plan waits about as long as its slowest host.
  std::vector<RestartProbe> answers(hosted.size(), RestartProbe::not_restartable);
  std::vector<std::thread> probes;
  probes.reserve(hosted.size());
  for (size_t i = 0; i < hosted.size(); ++i) {
    probes.emplace_back([&data_folder, &hosted, &answers, i] {
      answers[i] = probe_host_restart(data_folder, hosted[i].second);
    });
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    probes[i].join();
    HostStatus status = HostStatus::too_old;
    if (answers[i] == RestartProbe::restartable) status = HostStatus::answering;
    if (answers[i] == RestartProbe::busy) status = HostStatus::busy;
    facts.hosts[hosted[i].first] = HostProbe{hosted[i].second, status};
  }

  const bool claude_found = find_program("claude", env).has_value();
  const std::optional<std::filesystem::path> own_home = person_claude_home(env);
  for (const AgentSessionRow& row : facts.sessions) {
    std::optional<HomeMarkers> markers;
    if (std::optional<std::string> words = process_words(row.pid)) markers = home_markers(*words, row.config);
    auto launch = launch_homes.find(row.session_id);
    const std::optional<std::filesystem::path> launch_home =
        launch != launch_homes.end() ? std::optional<std::filesystem::path>(launch->second.home) : std::nullopt;
    facts.homes[row.session_id] = known_agent_home(row.config, launch_home, markers, own_home);
  }
  for (const AgentSessionRow& row : facts.sessions) {
    const std::optional<std::filesystem::path>& known = facts.homes[row.session_id];
    const std::filesystem::path home = known ? *known : std::filesystem::path(row.config);
    std::error_code error;
    bool resumable = claude_found && std::filesystem::is_directory(row.folder, error);
    if (resumable) {
      const std::optional<std::filesystem::path> transcript = agent_transcript_path(home, row.folder, row.session_id);
      resumable = transcript && is_file(*transcript);
    }
    if (resumable) {
      std::error_code ignored;
      const bool own = own_home && std::filesystem::exists(*own_home, ignored) && same_path(*own_home, home);
      resumable = own || is_file(home / "launch.command");
    }
    if (!resumable) facts.cannot_resume.insert(row.session_id);
  }
  if (caller_pid) facts.caller = find_caller(facts.sessions, *caller_pid, clock);
  return facts;
}

RestartPlan restart_eligibility(const PlanFacts& facts) {
  std::map<std::string, size_t> copies;
  for (const AgentSessionRow& row : facts.sessions) ++copies[row.session_id];
  RestartPlan plan;
  plan.caller = facts.caller;
  std::set<std::string> met;
  for (const AgentSessionRow& row : facts.sessions) {
    if (!met.insert(row.session_id).second) continue;
    if (std::optional<std::string> reason = skip_reason(facts, row, copies[row.session_id])) {
      plan.skipped.push_back(WaveSkip{row.session_id, row.folder, *reason});
      continue;
    }
    WaveEntry entry;
    entry.session = row.session_id;
    entry.pid = row.pid;
    auto home = facts.homes.find(row.session_id);
    entry.config = home != facts.homes.end() && home->second ? home->second->string() : row.config;
    entry.cwd = row.folder;
    auto host = facts.hosts.find(row.session_id);
    if (host != facts.hosts.end()) {
      entry.launch_id = host->second.launch_id;
      entry.in_place = true;
    }
    entry.caller = facts.caller && *facts.caller == row.session_id;
    entry.state = "pending";
    plan.restart.push_back(std::move(entry));
  }
  std::sort(plan.restart.begin(), plan.restart.end(),
            [](const WaveEntry& a, const WaveEntry& b) { return a.session < b.session; });
  std::sort(plan.skipped.begin(), plan.skipped.end(),
            [](const WaveSkip& a, const WaveSkip& b) { return a.session < b.session; });
  return plan;
}

json::Value restart_plan_command(const std::filesystem::path& data_folder, std::optional<uint32_t> caller_pid,
                                 int64_t now, const Clock& clock, const platform::EnvLookup& env) {
  const RestartPlan plan = restart_eligibility(plan_restart_wave(data_folder, caller_pid, now, clock, env));
  json::Value::Items restart;
  for (const WaveEntry& e : plan.restart) {
    restart.push_back(json::Value::object({{"caller", json::Value::boolean(e.caller)},
                                           {"folder", json::Value::string(e.cwd)},
                                           {"how", json::Value::string(how(e.in_place))},
                                           {"session_id", json::Value::string(e.session)}}));
  }
  json::Value::Items skipped;
  for (const WaveSkip& s : plan.skipped) {
    skipped.push_back(json::Value::object({{"folder", json::Value::string(s.cwd)},
                                           {"reason", json::Value::string(s.reason)},
                                           {"session_id", json::Value::string(s.session)}}));
  }
  const bool own = caller_restarts(plan.restart);
  return sorted({{"caller", text_or_null(plan.caller)},
                 {"caller_restarts", json::Value::boolean(own)},
                 {"digest", json::Value::string(plan_digest(plan.restart, plan.skipped, plan.caller))},
                 {"permissions", json::Value::string(kPermissions)},
                 {"restart", json::Value::array(std::move(restart))},
                 {"skipped", json::Value::array(std::move(skipped))},
                 {"warning", json::Value::string(own ? kCallerWarning : kOthersWarning)}});
}

Result<RestartWave> start_restart_wave(const std::filesystem::path& data_folder, const RestartPlan& plan,
                                       const std::string& reason, const std::optional<std::string>& log_reason,
                                       int64_t now) {
  Result<std::string> id = new_uuid_v4();
  if (!id.ok()) return Error{wave_message::kNotSaved, "no_random"};
  RestartWave wave;
  wave.id = *id;
  wave.reason = reason;
  wave.at = now;
  wave.digest = plan_digest(plan.restart, plan.skipped, plan.caller);
  wave.caller = plan.caller;
  wave.sessions = plan.restart;
  wave.skipped = plan.skipped;
  LW_RETURN_IF_ERROR(restart_wave_record(data_folder, wave));
  const int64_t sessions = static_cast<int64_t>(wave.sessions.size());
  const int64_t skipped = static_cast<int64_t>(wave.skipped.size());
  if (log_reason) {
    log_event("restart_wave", {{"phase", "started"}, {"sessions", sessions}, {"skipped", skipped},
                               {"reason", *log_reason}});
  } else {
    log_event("restart_wave", {{"phase", "started"}, {"sessions", sessions}, {"skipped", skipped}});
  }
  return wave;
}

Result<json::Value> restart_apply_command(const std::filesystem::path& data_folder, std::string_view digest,
                                          std::string_view reason, std::optional<uint32_t> caller_pid, int64_t now,
                                          const Clock& clock, const platform::EnvLookup& env) {
  const std::string trimmed = trim(reason);
  if (trimmed.empty() || character_count(trimmed) > kReasonChars) return Error{restart_message::kNoReason, "reason"};
  // Without the lock apply still goes on: a second apply finds this one's wave either way.
  const std::optional<UniqueFd> lock = lock_waves(data_folder);
  for (const RestartWave& wave : restart_records(data_folder, now)) {
    if (!wave.done_at) return Error{restart_message::kRunning, "running"};
  }
  const RestartPlan plan = restart_eligibility(plan_restart_wave(data_folder, caller_pid, now, clock, env));
  if (plan_digest(plan.restart, plan.skipped, plan.caller) != digest) return Error{restart_message::kChanged, "changed"};
  LW_ASSIGN_OR_RETURN(RestartWave wave, start_restart_wave(data_folder, plan, trimmed, std::nullopt, now));
  const bool own = caller_restarts(wave.sessions);
  return sorted({{"caller", text_or_null(wave.caller)},
                 {"caller_restarts", json::Value::boolean(own)},
                 {"restart", json::Value::unsigned_integer(wave.sessions.size())},
                 {"skipped", json::Value::unsigned_integer(wave.skipped.size())},
                 {"warning", json::Value::string(own ? kCallerWarning : kOthersWarning)},
                 {"wave", json::Value::string(wave.id)}});
}

Result<json::Value> restart_status_command(const std::filesystem::path& data_folder,
                                           const std::optional<std::string>& wave_id, int64_t now) {
  const std::vector<RestartWave> waves = restart_records(data_folder, now);
  const RestartWave* wave = nullptr;
  for (const RestartWave& listed : waves) {
    if (!wave_id || listed.id == *wave_id) {
      wave = &listed;
      break;
    }
  }
  if (wave == nullptr) return Error{restart_message::kNoWave, "no_wave"};
  std::map<std::string, uint64_t> counts = {{"pending", 0}, {"ending", 0},  {"resuming", 0}, {"back", 0},
                                            {"continuing", 0}, {"failed", 0}, {"cancelled", 0}};
  json::Value::Items sessions;
  for (const WaveEntry& e : wave->sessions) {
    if (auto it = counts.find(e.state); it != counts.end()) ++it->second;
    sessions.push_back(sorted({{"session_id", json::Value::string(e.session)},
                               {"folder", json::Value::string(e.cwd)},
                               {"state", json::Value::string(e.state)},
                               {"reason", text_or_null(e.reason)},
                               {"caller", json::Value::boolean(e.caller)},
                               {"how", json::Value::string(how(e.in_place))},
                               {"ended_at", time_or_null(e.ended_at)},
                               {"back_at", time_or_null(e.back_at)}}));
  }
  json::Value::Members count_members;
  for (const auto& [state, count] : counts) count_members.push_back({state, json::Value::unsigned_integer(count)});
  count_members.push_back({"skipped", json::Value::unsigned_integer(wave->skipped.size())});
  json::Value::Items skipped;
  for (const WaveSkip& s : wave->skipped) {
    skipped.push_back(sorted({{"session_id", json::Value::string(s.session)},
                              {"folder", json::Value::string(s.cwd)},
                              {"reason", json::Value::string(s.reason)}}));
  }
  return sorted({{"wave", json::Value::string(wave->id)},
                 {"reason", json::Value::string(wave->reason)},
                 {"at", json::Value::signed_integer(wave->at)},
                 {"done_at", time_or_null(wave->done_at)},
                 {"caller", text_or_null(wave->caller)},
                 {"counts", sorted(std::move(count_members))},
                 {"sessions", json::Value::array(std::move(sessions))},
                 {"skipped", json::Value::array(std::move(skipped))}});
}

Result<json::Value> restart_cancel_job(const std::filesystem::path& data_folder, const std::string& wave_id,
                                       int64_t now) {
  // A cancel that cannot take the lock changes nothing: it could save over the runner's step.
  const std::optional<UniqueFd> lock = lock_waves(data_folder);
  if (!lock) return Error{wave_message::kNotSaved, "lock"};
  std::optional<RestartWave> wave = restart_wave_status(data_folder, wave_id);
  if (!wave || wave->at < now - kWaveKeptSecs) return Error{restart_message::kNoWave, "no_wave"};  // at may be any time
  uint64_t cancelled = 0;
  bool moving = false;
  for (WaveEntry& e : wave->sessions) {
    if (e.state == "pending") {
      e.state = "cancelled";
      ++cancelled;
    }
    moving = moving || e.state == "ending" || e.state == "resuming";
  }
  if (!moving && !wave->done_at) wave->done_at = now;
  LW_RETURN_IF_ERROR(restart_wave_record(data_folder, *wave));
  return sorted({{"cancelled", json::Value::unsigned_integer(cancelled)}, {"wave", json::Value::string(wave->id)}});
}

}  // namespace lanternwick
