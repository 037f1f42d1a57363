#include "runtime/sessions/boot_resume.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/json/json_members.h"
#include "base/mutex.h"
#include "base/path_components.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"
#include "core/programs/processes.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/acted_on_sessions.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/boot_records.h"
#include "core/sessions/boot_resume_log.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_host_start.h"
#include "platform/process_facts.h"
#include "runtime/sessions/launch_end.h"
#include "runtime/sessions/recovery.h"
#include "runtime/sessions/resume_session.h"
#include "runtime/sessions/session_homes.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using json::integer_of;
using json::text_of;

constexpr int64_t kLatestPassSecs = 21600;
constexpr int64_t kWindowSecs = 7200;
constexpr int64_t kUnorderedStopSecs = 1800;
constexpr int64_t kStopGraceSecs = 120;
constexpr int64_t kTurnGapSecs = 30;
constexpr size_t kPerBoot = 5;
constexpr uint64_t kExitTail = 16384;
constexpr size_t kRecentLines = 20;
constexpr int64_t kLedgerFreshSecs = 1799;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturated_add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

// `line` with `changes` set (added or replaced), keys in byte order.
json::Value with(json::Value line, const json::Value::Members& changes) {
  for (const json::Member& change : changes) json::put_member(line, change.key, change.value);
  return sorted(std::move(line.members()));
}

bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool absent_or_null(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value == nullptr || value->is_null();
}

// "ended" and "continued_as" are objects; a value of another type says nothing.
bool no_object(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value == nullptr || !value->is_object();
}

std::set<std::string> running_session_ids(const fs::path& data_folder, const Clock& clock) {
  std::set<std::string> ids;
  for (const auto& entry : list_agent_processes(data_folder, clock)) ids.insert(entry.first);
  return ids;
}

bool is_resuming(const fs::path& data_folder, int64_t now, const std::string& session, const Clock& clock) {
  return session_is_resuming(data_folder, session, now, clock) || session_runs_hosted(data_folder, session);
}

bool session_said_exit(const fs::path& data_folder, int64_t now, const std::string& folder, const std::string& session,
                       const Clock& clock) {
  const std::optional<SessionHome> home = session_transcript_home(data_folder, session, now, clock);
  if (!home) return false;
  const std::optional<fs::path> transcript = agent_transcript_path(home->home, folder, session);
  return transcript && transcript_says_exit(read_file_tail(transcript->string(), kExitTail));
}

// Nothing but the restart ended the record: no end, or an exit by hang-up, kill or terminate
// between the ledger's last writing and the boot.
bool ended_by_restart_only(const json::Value& record, int64_t ledger_at, int64_t boot) {
  const json::Value* ended = record.find("ended");
  if (ended == nullptr || !ended->is_object()) return true;  // a value of another type says no end
  const std::string* kind = text_of(*ended, "kind");
  const std::optional<int64_t> code = integer_of(*ended, "exit_code");
  const std::optional<int64_t> at = integer_of(*ended, "at");
  return kind != nullptr && *kind == "exited" && code && (*code == 129 || *code == 137 || *code == 143) && at &&
         *at >= ledger_at && *at <= boot;
}

struct Candidate {
  std::string session;
  std::string launch_id;
  std::string folder;
  int64_t last_write = 0;
};

json::Value base_line(int64_t now, int64_t boot, const Candidate& c) {
  return sorted({{"at", json::Value::signed_integer(now)},
                 {"boot", json::Value::signed_integer(boot)},
                 {"folder", json::Value::string(c.folder)},
                 {"launch_id", json::Value::string(c.launch_id)},
                 {"session", json::Value::string(c.session)}});
}

json::Value outcome_line(int64_t now, int64_t boot, const Candidate& c, const char* outcome,
                         json::Value::Members extra = {}) {
  extra.push_back({"phase", json::Value::string("outcome")});
  extra.push_back({"outcome", json::Value::string(outcome)});
  return with(base_line(now, boot, c), extra);
}

json::Value empty_report(const char* reason) {
  return sorted({{"continued", json::Value::array()}, {"reason", json::Value::string(reason)}});
}

// The old launch record of a continued session: ended by the reboot and continued as the new
// launch, each only when it says nothing of that yet.
void close_old_launch(const fs::path& data_folder, const std::string& old_id, const std::string& new_id, int64_t now) {
  if (!plain_id(old_id) || !plain_id(new_id)) return;
  MutexLock hold(launch_records_lock());
  std::optional<json::Value> record = read_launch_record(data_folder, old_id);
  if (!record) return;
  if (no_object(*record, "ended")) {
    json::put_member(*record, "ended",
                     sorted({{"at", json::Value::signed_integer(now)}, {"kind", json::Value::string("reboot")}}));
    json::put_member(*record, "ended_at", json::Value::signed_integer(now));
  }
  if (no_object(*record, "continued_as")) {
    json::put_member(*record, "continued_as",
                     sorted({{"id", json::Value::string(new_id)}, {"kind", json::Value::string("launch")}}));
  }
  (void)write_launch_record(data_folder, old_id, *record);
}

struct BootLiveStops {
  Mutex mutex;
  std::vector<fs::path> closed GUARDED_BY(mutex);
};

BootLiveStops& boot_live_stops() {
  static BootLiveStops stops;
  return stops;
}

bool boot_live_closed(const fs::path& data_folder) {
  BootLiveStops& stops = boot_live_stops();
  MutexLock hold(stops.mutex);
  return std::any_of(stops.closed.begin(), stops.closed.end(),
                     [&](const fs::path& closed) { return paths_equal(closed.string(), data_folder.string()); });
}

std::atomic<bool>& boot_resumed() {
  static std::atomic<bool> done{false};
  return done;
}

}  // namespace

Result<std::string> continue_after_boot(const fs::path& data_folder, int64_t now, std::string_view session_id,
                                        std::string_view old_launch_id, const Clock& clock) {
  const std::optional<fs::path> tool = locate_cli_binary();
  if (!tool) return Error{"no_cli", "no_cli"};
  if (own_sign_in_off(data_folder.string())) {
    const std::optional<SessionHome> home = session_transcript_home(data_folder, session_id, now, clock);
    if (!home || !path_lies_under(home->home.string(), data_folder.string())) return Error{"not_ours", "not_ours"};
  }
  ResumeOptions options;
  options.launched_by.surface = "recovery";
  options.launched_by.by = "boot-resume";
  options.launched_by.parent = std::string(old_launch_id);
  options.in_place = true;
  options.hosted = true;
  LW_ASSIGN_OR_RETURN(const json::Value resumed, resume_session(data_folder, session_id, now, clock, options));
  const std::string* launch_id = text_of(resumed, "launch_id");
  const std::string* script = text_of(resumed, "script");
  if (launch_id == nullptr || script == nullptr) return Error{"no_script", "no_script"};
  Status started = spawn_session_host(data_folder, *launch_id, *script, *tool);
  if (started.ok()) return *launch_id;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (read_session_record(data_folder, *launch_id)) return *launch_id;
  (void)mark_launch_ended(data_folder, *launch_id, "not_started", now, 1);
  return std::move(started).error();
}

json::Value resume_after_boot(const fs::path& data_folder, int64_t boot, int64_t now, const Clock& clock) {
  const std::optional<BootLedger> ledger = read_boot_live(data_folder);
  if (!ledger || ledger->boot >= boot) return empty_report("no_earlier_boot");
  if (now - boot > kLatestPassSecs) {
    const std::vector<json::Value> journal = read_boot_resume_log(data_folder);
    const bool named = std::any_of(journal.begin(), journal.end(), [&](const json::Value& line) {
      const std::optional<int64_t> of = integer_of(line, "boot");
      return of && *of == boot;
    });
    if (!named) {
      append_boot_resume_line(data_folder, sorted({{"at", json::Value::signed_integer(now)},
                                                   {"boot", json::Value::signed_integer(boot)},
                                                   {"outcome", json::Value::string("too_late")},
                                                   {"phase", json::Value::string("outcome")}}));
    }
    return empty_report("too_late");
  }

  // Intents an earlier run of this boot left without an outcome.
  const BootResumeProgress progress = boot_resume_progress(read_boot_resume_log(data_folder), boot);
  if (!progress.pending.empty()) {
    const std::set<std::string> running = running_session_ids(data_folder, clock);
    for (const json::Value& intent : progress.pending) {
      const std::string& session = intent.find("session")->as_string();
      const bool back = running.contains(session) || is_resuming(data_folder, now, session, clock);
      append_boot_resume_line(data_folder, with(intent, {{"phase", json::Value::string("outcome")},
                                                         {"at", json::Value::signed_integer(now)},
                                                         {"outcome", json::Value::string(back ? "continued" : "interrupted")}}));
    }
  }

  std::map<std::string, json::Value> records;
  for (const BootSeen& seen : ledger->sessions) {
    if (std::optional<json::Value> record = read_launch_record(data_folder, seen.launch_id)) {
      records[seen.launch_id] = std::move(*record);
    }
  }
  for (json::Value& record : launch_records_since(data_folder, boot, clock)) {
    if (const std::string* id = text_of(record, "launch_id")) {
      const std::string key = *id;
      records[key] = std::move(record);
    }
  }

  std::vector<Candidate> candidates;
  const int64_t window_start = boot - kWindowSecs;
  if (ledger->at >= window_start && !ledger->sessions.empty() && !records.empty()) {
    std::set<std::string> relaunched;
    for (const auto& entry : records) {
      const std::optional<int64_t> launched = integer_of(entry.second, "launched_at");
      const std::string* session = text_of(entry.second, "provider_session_id");
      if (launched && *launched >= boot && session != nullptr) relaunched.insert(*session);
    }
    const std::set<std::string> running = running_session_ids(data_folder, clock);
    const std::set<std::string> recovering = held_recovery_sessions(data_folder, now);
    const std::map<std::string, int64_t> handled = sessions_acted_on_since(data_folder, window_start);
    const bool sign_in_off = own_sign_in_off(data_folder.string());
    const int64_t stop_moment = ledger->stopped_at ? *ledger->stopped_at : saturated_add(ledger->at, kUnorderedStopSecs);
    const int64_t window_end = saturated_add(stop_moment, kStopGraceSecs);

    for (const BootSeen& seen : ledger->sessions) {
      auto found = records.find(seen.launch_id);
      if (found == records.end() || !found->second.is_object()) continue;
      const json::Value& record = found->second;
      const std::string* recorded_session = text_of(record, "provider_session_id");
      if (recorded_session != nullptr && *recorded_session != seen.session) continue;
      const std::string* provider = text_of(record, "provider");  // another type counts as absent
      if (provider != nullptr && *provider != "claude") continue;
      const std::optional<int64_t> launched = integer_of(record, "launched_at");
      if (launched && *launched >= boot) continue;
      if (!ended_by_restart_only(record, ledger->at, boot)) continue;
      if (!no_object(record, "continued_as") || !absent_or_null(record, "dispatch")) continue;
      if (sign_in_off && text_of(record, "home_dir") == nullptr) continue;
      const std::string* folder = text_of(record, "working_directory");
      if (folder == nullptr || is_protected_folder(*folder)) continue;
      const std::optional<int64_t> written = session_activity_times(data_folder, {{*folder, seen.session}}).front();
      if (!written || *written < window_start || *written > boot || stop_moment < window_start ||
          *written > window_end) {
        continue;
      }
      std::optional<int64_t> turn_end = integer_of(record, "last_turn_at");
      if (!turn_end) turn_end = launched;
      if (!turn_end) continue;
      if (*written <= saturated_add(*turn_end, kTurnGapSecs)) continue;
      if (session_said_exit(data_folder, now, *folder, seen.session, clock)) continue;
      if (auto acted = handled.find(seen.session); acted != handled.end() && (!launched || acted->second >= *launched)) {
        continue;
      }
      if (progress.sessions.contains(seen.session) || running.contains(seen.session) ||
          recovering.contains(seen.session) || relaunched.contains(seen.session)) {
        continue;
      }
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const Candidate& c) { return c.session == seen.session; })) {
        continue;
      }
      if (is_resuming(data_folder, now, seen.session, clock)) continue;
      candidates.push_back({seen.session, seen.launch_id, *folder, *written});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_write > b.last_write; });

  json::Value::Items continued;
  json::Value::Items skipped;
  std::vector<DiskFloorDecision> admissions;  // held to the end of the pass
  bool refused = false;
  for (size_t i = 0; i < candidates.size() && i < kPerBoot; ++i) {
    const Candidate& c = candidates[i];
    if (!refused) {
      DiskFloorDecision admission = check_disk_floor(data_folder, false, std::nullopt, c.folder, c.folder, clock);
      refused = std::holds_alternative<Refused>(admission) || std::holds_alternative<DiskRefused>(admission);
      admissions.push_back(std::move(admission));
    }
    if (refused) {
      append_boot_resume_line(data_folder, outcome_line(now, boot, c, "at_capacity"));
      skipped.push_back(json::Value::string(c.session));
      continue;
    }
    append_boot_resume_line(data_folder, with(base_line(now, boot, c), {{"phase", json::Value::string("intent")}}));
    Result<std::string> launched = continue_after_boot(data_folder, now, c.session, c.launch_id, clock);
    if (!launched.ok()) {
      append_boot_resume_line(data_folder,
                              outcome_line(now, boot, c, "failed", {{"reason", json::Value::string(launched.message())}}));
      continue;
    }
    close_old_launch(data_folder, c.launch_id, *launched, now);
    append_boot_resume_line(data_folder,
                            outcome_line(now, boot, c, "continued", {{"new_launch_id", json::Value::string(*launched)}}));
    continued.push_back(
        sorted({{"launch_id", json::Value::string(*launched)}, {"session", json::Value::string(c.session)}}));
  }
  for (size_t i = kPerBoot; i < candidates.size(); ++i) {
    append_boot_resume_line(data_folder, outcome_line(now, boot, candidates[i], "over_limit"));
    skipped.push_back(json::Value::string(candidates[i].session));
  }
  log_event("boot_resume", {{"continued", static_cast<int64_t>(continued.size())},
                            {"skipped", static_cast<int64_t>(skipped.size())}});
  return sorted({{"continued", json::Value::array(std::move(continued))},
                 {"skipped", json::Value::array(std::move(skipped))}});
}

Result<json::Value> boot_resume_command(const fs::path& data_folder) {
  LW_ASSIGN_OR_RETURN(const bool on, boot_resume_setting(data_folder));
  const std::vector<json::Value> journal = read_boot_resume_log(data_folder);
  json::Value::Items recent;
  size_t taken = 0;
  for (auto line = journal.rbegin(); line != journal.rend() && taken < kRecentLines; ++line) {
    const std::string* phase = text_of(*line, "phase");
    if (phase != nullptr && *phase == "intent") continue;
    ++taken;
    if (line->is_object()) recent.push_back(*line);
  }
  json::Value last_look;
  if (const std::optional<BootLedger> ledger = read_boot_live(data_folder)) {
    last_look = sorted({{"at", json::Value::signed_integer(ledger->at)},
                        {"boot", json::Value::signed_integer(ledger->boot)},
                        {"sessions", json::Value::unsigned_integer(ledger->sessions.size())},
                        {"stopped_at", ledger->stopped_at ? json::Value::signed_integer(*ledger->stopped_at)
                                                          : json::Value()}});
  }
  const std::optional<int64_t> boot = platform::system_boot_time();
  return sorted({{"boot_time", boot ? json::Value::signed_integer(*boot) : json::Value()},
                 {"last_look", std::move(last_look)},
                 {"max_per_boot", json::Value::unsigned_integer(kPerBoot)},
                 {"recent", json::Value::array(std::move(recent))},
                 {"settings", sorted({{"on", json::Value::boolean(on)}})},
                 {"supported", json::Value::boolean(true)},
                 {"window_minutes", json::Value::unsigned_integer(kWindowSecs / 60)}});
}

void keep_boot_records(const fs::path& data_folder, int64_t now, int64_t boot, const json::Value& sessions,
                       const std::vector<std::pair<std::string, uint32_t>>& processes, const Clock& clock) {
  // Once per process, before the ledger is rewritten for this boot: the pass reads the last one.
  if (!boot_resumed().exchange(true)) {
    Result<bool> on = boot_resume_setting(data_folder);
    if (on.ok() && *on) (void)resume_after_boot(data_folder, boot, now, clock);
  }

  // The first started Claude Code process of each launch; an unknown start after every known one.
  struct Entry {
    int64_t started_at;
    uint32_t pid;
  };
  std::map<std::string, Entry> by_launch;
  if (sessions.is_array()) {
    for (const json::Value& row : sessions.items()) {
      const std::string* agent = text_of(row, "agent");
      const std::string* launch = text_of(row, "launch_id");
      const json::Value* pid_value = row.find("pid");
      uint64_t pid = 0;
      if (agent == nullptr || *agent != "claude-code" || launch == nullptr || pid_value == nullptr ||
          !pid_value->is_integer() || !pid_value->get_u64(pid) || pid > 0xffffffffu) {
        continue;
      }
      const Entry entry{integer_of(row, "started_at").value_or(kMax), static_cast<uint32_t>(pid)};
      auto [it, inserted] = by_launch.emplace(*launch, entry);
      if (!inserted && std::tie(entry.started_at, entry.pid) < std::tie(it->second.started_at, it->second.pid)) {
        it->second = entry;
      }
    }
  }
  std::map<uint32_t, std::string> session_of_pid;
  for (const auto& process : processes) session_of_pid.emplace(process.second, process.first);
  std::vector<BootSeen> seen;
  for (const auto& launch : by_launch) {
    auto session = session_of_pid.find(launch.second.pid);
    if (session != session_of_pid.end()) seen.push_back({session->second, launch.first});
  }
  std::sort(seen.begin(), seen.end(), [](const BootSeen& a, const BootSeen& b) {
    return std::tie(a.session, a.launch_id) < std::tie(b.session, b.launch_id);
  });
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());

  if (boot_live_closed(data_folder)) return;  // the stopping service writes the last ledger
  const std::optional<BootLedger> stored = read_boot_live(data_folder);
  if (stored && stored->boot == boot && !stored->stopped_at && stored->sessions == seen &&
      static_cast<uint64_t>(now) - static_cast<uint64_t>(stored->at) <= static_cast<uint64_t>(kLedgerFreshSecs)) {
    return;
  }
  save_boot_live(data_folder, {boot, now, std::move(seen), std::nullopt});
}

void mark_boot_live_stopped(const fs::path& data_folder, std::optional<int64_t> boot, int64_t now) {
  {
    BootLiveStops& stops = boot_live_stops();
    MutexLock hold(stops.mutex);
    if (!std::any_of(stops.closed.begin(), stops.closed.end(),
                     [&](const fs::path& closed) { return paths_equal(closed.string(), data_folder.string()); })) {
      stops.closed.push_back(data_folder);
    }
  }
  if (!boot) return;
  std::optional<BootLedger> ledger = read_boot_live(data_folder);
  if (!ledger || ledger->boot != *boot) return;
  ledger->stopped_at = now;
  save_boot_live(data_folder, *ledger);
}

}  // namespace lanternwick
