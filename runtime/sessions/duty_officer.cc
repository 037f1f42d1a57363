#include "runtime/sessions/duty_officer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/saturating.h"
#include "base/text.h"
#include "core/agents/full_access_preset.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/limits/transcript_limits.h"
#include "core/log/event_log.h"
#include "core/programs/login_path.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_command_line.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_home_files.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/limit_waits.h"
#include "core/sessions/line_journal.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_monitors.h"
#include "core/sessions/terminal_opener.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {
namespace {

using json::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }
Value integer(int64_t n) { return Value::signed_integer(n); }

constexpr int64_t kIdleFloorSecs = 3900;
constexpr size_t kActsPerPass = 3;
constexpr size_t kMostIntents = 200;
constexpr char kIntentsFile[] = "duty-intents.json";

const Value& member_or_null(const Value& record, std::string_view key) {
  static const Value kNull;
  const Value* v = record.is_object() ? record.find(key) : nullptr;
  return v != nullptr ? *v : kNull;
}

bool text_is(const Value& record, std::string_view key, std::string_view wanted) {
  const std::string* t = json::text_of(record, key);
  return t != nullptr && *t == wanted;
}

struct CpuSample {
  double cpu = 0;
  int64_t at = 0;
};
using CpuSamples = Guarded<std::map<uint32_t, CpuSample>>;
CpuSamples& cpu_samples() {
  static CpuSamples* samples = new CpuSamples();
  return *samples;
}

// "caller" for a launch a caller made, "board" for one of the board or a dispatch; none otherwise.
std::optional<std::string> label_of(const Value& row) {
  const Value& by = member_or_null(row, "launched_by");
  const std::string* who = json::text_of(by, "by");
  if (who != nullptr && !who->empty()) return std::string("caller");
  if (text_is(by, "surface", "orvane")) return std::string("board");
  if (member_or_null(row, "dispatch").is_object()) return std::string("board");
  return std::nullopt;
}

// The pid of a session list row, when it is one.
std::optional<uint32_t> row_pid(const Value& row) {
  uint64_t pid = 0;
  const Value& v = member_or_null(row, "pid");
  if (!v.is_integer() || !v.get_u64(pid) || pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

void label_session_launches(const std::filesystem::path& data_folder, std::vector<DutyEntry>& entries, int64_t now) {
  const SessionList list = session_list_cached(data_folder, now, 15).second;
  if (view_degraded(list.view)) return;
  std::map<std::string, const Value*> rows;
  for (const Value& launch : list.launches) {
    if (const std::string* id = json::text_of(launch, "launch_id")) rows.emplace(*id, &launch);
  }
  std::map<uint32_t, std::optional<std::string>> found;
  const Value& sessions = member_or_null(list.view, "sessions");
  if (!sessions.is_array()) return;
  for (const Value& session : sessions.items()) {
    const std::optional<uint32_t> pid = row_pid(session);
    const std::string* launch_id = json::text_of(session, "launch_id");
    if (!pid || launch_id == nullptr) continue;
    std::optional<Value> stored;
    const Value* row = nullptr;
    if (auto it = rows.find(*launch_id); it != rows.end()) {
      row = it->second;
    } else if ((stored = read_launch_record(data_folder, *launch_id))) {
      row = &*stored;
    }
    if (row == nullptr) continue;
    found[*pid] = label_of(*row);
  }
  for (DutyEntry& entry : entries) {
    auto it = found.find(entry.row.pid);
    if (it == found.end()) continue;
    entry.has_launch_row = true;
    entry.launch_label = it->second;
  }
}

bool idle_old(const DutyEntry& e, int64_t now) {
  return e.row.status == "idle" && e.row.tree_read && e.row.commands == 0 && now - e.row.status_since >= kIdleFloorSecs;
}

std::string row_transcript(const DutyEntry& e) {
  std::optional<std::filesystem::path> path = agent_transcript_path(e.row.config, e.row.folder, e.row.session_id);
  return path ? path->string() : std::string();
}

// The monitor keeps the duty officer away: held, inside its watch and 600 s after it, or open with a
// status change in the last six hours.
bool held_by_monitor(const std::filesystem::path& data_folder, const DutyEntry& e, int64_t now) {
  const SessionMonitor monitor = read_session_monitor(data_folder, e.row.session_id);
  if (monitor.hold_until && now < *monitor.hold_until) return true;
  // Read as "now - 600 < until": the record's "until" may be any 64-bit number.
  if (monitor.until && saturating_sub(now, 600) < *monitor.until) return true;
  return monitor.crons > 0 && saturating_sub(now, e.row.status_since) < 21'600;
}

std::set<std::string> handled_elsewhere(const std::filesystem::path& data_folder, int64_t now) {
  std::set<std::string> ids = held_recovery_sessions(data_folder, now);
  for (const LimitWait& wait : load_limit_waits(data_folder)) ids.insert(wait.session);
  return ids;
}

bool process_exists(uint64_t pid) {
  return pid > 0 && pid <= INT32_MAX && platform::probe_process(static_cast<int32_t>(pid)) == platform::ProbeOutcome::exists;
}

void append_resumable(const std::filesystem::path& data_folder, const std::string& session, const std::string& config,
                      const std::string& folder, const Value& reason, int64_t at) {
  append_resumable_log(data_folder, sorted_record(Value::object({{"session", text(session)},
                                                                 {"config", text(config)},
                                                                 {"cwd", text(folder)},
                                                                 {"reason", reason},
                                                                 {"at", integer(at)},
                                                                 {"by", text("duty")}})));
}

// An integer time less than six hours before `now`; one later than now counts too, also beyond
// the signed 64-bit range, and one far in the past never wraps into the window.
bool within_six_hours(const Value& at, int64_t now) {
  int64_t signed_at = 0;
  if (!at.is_integer()) return false;
  return !at.get_i64(signed_at) || saturating_sub(now, signed_at) < 21'600;
}

Value identity(const Value& intent) {
  return Value::array({member_or_null(intent, "session"), member_or_null(intent, "action"),
                       member_or_null(intent, "reason"), member_or_null(intent, "pid"), member_or_null(intent, "refused")});
}

// An intent's "since" as a key that sorts every 64-bit integer in its order (negative ones below
// the rest, one past the signed range above every signed one); anything else counts as 0.
std::pair<bool, uint64_t> since_key(const Value& intent) {
  const Value* since = intent.is_object() ? intent.find("since") : nullptr;
  if (since == nullptr || !since->is_integer()) return {true, 0};
  int64_t signed_since = 0;
  if (since->get_i64(signed_since)) return {signed_since >= 0, static_cast<uint64_t>(signed_since)};
  uint64_t unsigned_since = 0;
  (void)since->get_u64(unsigned_since);  // an integer the signed range cannot hold
  return {true, unsigned_since};
}

void rewrite_intents(const std::filesystem::path& data_folder, std::vector<Value> fresh) {
  if (fresh.size() > kMostIntents) fresh.resize(kMostIntents);
  const std::vector<Value> old = read_duty_intents(data_folder);
  for (Value& entry : fresh) {
    for (const Value& before : old) {
      if (identity(before) == identity(entry)) {
        json::put_member(entry, "since", member_or_null(before, "since"));
        break;
      }
    }
  }
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Value& a, const Value& b) { return since_key(a) > since_key(b); });
  bool same = fresh.size() == old.size();
  for (const Value& before : old) {
    if (!same) break;
    same = std::any_of(fresh.begin(), fresh.end(), [&](const Value& v) { return identity(v) == identity(before); });
  }
  if (same) return;
  const std::string path = (data_folder / kIntentsFile).string();
  if (fresh.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  Value::Items items;
  for (Value& v : fresh) items.push_back(sorted_record(std::move(v)));
  (void)write_private_file(path, json::write_value(Value::object({{"intents", Value::array(std::move(items))}})));
}

}  // namespace

void sample_session_cpu(std::vector<DutyEntry>& entries, int64_t now, bool keep) {
  CpuSamples::Lock lock = cpu_samples().lock();
  if (lock.poisoned()) return;
  std::map<uint32_t, CpuSample> fresh;
  for (DutyEntry& entry : entries) {
    if (!entry.row.cpu_seconds) continue;
    auto before = lock->find(entry.row.pid);
    if (before != lock->end() && now - before->second.at < 661) {
      entry.cpu_quiet = *entry.row.cpu_seconds - before->second.cpu < 2.0;
    }
    fresh[entry.row.pid] = CpuSample{*entry.row.cpu_seconds, now};
  }
  if (keep) *lock = std::move(fresh);
}

std::set<uint32_t> find_duplicate_sessions(const std::vector<DutyEntry>& entries, int64_t now) {
  std::map<std::string, std::vector<const DutyEntry*>> groups;
  for (const DutyEntry& e : entries) groups[e.row.session_id].push_back(&e);
  std::set<uint32_t> surplus;
  for (const auto& group : groups) {
    const std::vector<const DutyEntry*>& copies = group.second;
    if (copies.size() < 2) continue;
    const bool all_idle = std::all_of(copies.begin(), copies.end(), [&](const DutyEntry* e) { return idle_old(*e, now); });
    if (!all_idle) {
      for (const DutyEntry* e : copies) {
        if (idle_old(*e, now)) surplus.insert(e->row.pid);
      }
      continue;
    }
    const DutyEntry* kept = *std::min_element(copies.begin(), copies.end(), [](const DutyEntry* a, const DutyEntry* b) {
      return a->row.started_at != b->row.started_at ? a->row.started_at < b->row.started_at : a->row.pid < b->row.pid;
    });
    for (const DutyEntry* e : copies) {
      if (e != kept) surplus.insert(e->row.pid);
    }
  }
  return surplus;
}

DutySessions prepare_duty_sessions(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                                   bool keep_samples) {
  std::vector<AgentSessionRow> rows = read_agent_session_registry(data_folder, clock);
  keep_own_home_sessions(data_folder, rows, own_sign_in_off(data_folder.string()));
  DutySessions out;
  for (AgentSessionRow& row : rows) {
    DutyEntry entry;
    entry.last_activity = read_agent_session_dirs(row.config, row.folder, row.session_id);
    entry.row = std::move(row);
    out.entries.push_back(std::move(entry));
  }
  sample_session_cpu(out.entries, now, keep_samples);
  const LaunchLinks links = session_launch_links(data_folder, now);
  for (DutyEntry& entry : out.entries) {
    entry.links_known = links.complete;
    if (!links.complete) continue;
    auto it = links.children.find(entry.row.pid);
    entry.child_sessions = it != links.children.end() ? it->second : 0;
  }
  label_session_launches(data_folder, out.entries, now);
  out.duplicates = find_duplicate_sessions(out.entries, now);
  return out;
}

bool idle_close_due(const DutyEntry& e, int64_t now, int64_t threshold) {
  return e.row.status == "idle" && now - e.row.status_since >= threshold && e.last_activity &&
         now - *e.last_activity >= threshold && e.row.tree_read && e.row.commands == 0 && e.links_known &&
         e.child_sessions == 0;
}

std::optional<DutyVerdict> duty_verdict(const DutyEntry& e, uint32_t stuck_minutes, uint32_t idle_minutes, int64_t now,
                                        bool duplicate) {
  if (e.row.kind != "interactive" || e.launch_label) return std::nullopt;
  const int64_t idle = int64_t{idle_minutes} * 60;
  const bool dashboards = e.row.host == "dashboards";
  if (e.row.sdk || dashboards) {
    const int64_t threshold = e.row.sdk ? idle : std::max(idle, kIdleFloorSecs);
    if (!e.has_launch_row || e.row.status == "waiting" || now - e.row.status_since < threshold || !e.last_activity ||
        now - *e.last_activity < threshold || e.cpu_quiet != true || !e.row.tree_read || e.row.commands != 0 ||
        !e.links_known || e.child_sessions != 0) {
      return std::nullopt;
    }
    return DutyVerdict{false, "idle_end"};
  }
  if (duplicate) return DutyVerdict{false, "duplicate"};
  const int64_t since_status = now - e.row.status_since;
  const int64_t quiet = now - std::max(e.row.status_since, e.last_activity.value_or(e.row.status_since));
  if (e.row.status == "idle") {
    if (idle_close_due(e, now, std::max(idle, kIdleFloorSecs))) return DutyVerdict{false, "idle"};
    return std::nullopt;
  }
  if (e.row.status != "busy" && e.row.status != "shell") return std::nullopt;
  const int64_t stuck = int64_t{stuck_minutes} * 60;
  if (since_status < stuck || quiet < stuck || e.cpu_quiet != true) return std::nullopt;
  if (e.row.tree_read && e.row.commands == 0) return DutyVerdict{true, "stuck"};
  if (e.row.command_age && *e.row.command_age >= int64_t{stuck_minutes} * 180) return DutyVerdict{true, "stuck"};
  return std::nullopt;
}

bool waiting_on_rate_limit(const DutyEntry& e, int64_t now) {
  const std::string path = row_transcript(e);
  if (path.empty()) return false;
  const std::vector<std::string> lines = split_journal_lines(read_file_tail(path, 16'384));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto parsed = json::read_strict(*it);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const Value& line = *parsed;
    bool limited = false;
    if (text_is(line, "type", "system") && text_is(line, "subtype", "api_error")) {
      const Value& error = member_or_null(line, "error");
      int64_t status = 0;
      const Value& code = member_or_null(error, "status");
      limited = (code.is_integer() && code.get_i64(status) && status == 429) ||
                member_or_null(error, "rateLimits").is_object();
      if (!limited) return false;
    } else if (text_is(line, "type", "assistant")) {
      const Value& flag = member_or_null(line, "isApiErrorMessage");
      if (!flag.is_bool() || !flag.as_bool()) return false;
      int64_t status = 0;
      const Value& code = member_or_null(line, "apiErrorStatus");
      limited = text_is(line, "error", "rate_limit") || (code.is_integer() && code.get_i64(status) && status == 429);
      if (!limited) return false;
    } else if (text_is(line, "type", "user")) {
      return false;
    } else {
      continue;
    }
    const Value* reset = nullptr;
    for (const Value* candidate : {&member_or_null(member_or_null(line, "error"), "rateLimits"),
                                   &member_or_null(line, "quotaLimits"),
                                   &member_or_null(member_or_null(line, "apiErrorParams"), "rate_limit_info")}) {
      if (candidate->is_object() && candidate->find("resetsAt") != nullptr) {
        reset = candidate->find("resetsAt");
        break;
      }
    }
    int64_t at = 0;
    if (reset == nullptr || !reset->is_integer() || !reset->get_i64(at)) return true;
    return at > now - 901;  // the transcript's time may be any 64-bit number: never subtracted
  }
  return false;
}

bool closed_for_idle_before(const std::vector<Value>& journal, const std::string& session_id) {
  return std::any_of(journal.begin(), journal.end(), [&](const Value& r) {
    const std::string* outcome = json::text_of(r, "outcome");
    return text_is(r, "session", session_id) && text_is(r, "action", "close") && text_is(r, "reason", "idle") &&
           !text_is(r, "phase", "intent") && outcome != nullptr && outcome->size() >= 6 && outcome->starts_with("closed");
  });
}

std::vector<Value> unfinished_duty_intents(const std::vector<Value>& journal, int64_t now) {
  std::vector<Value> open;
  for (const Value& record : journal) {
    if (text_is(record, "action", "dispatch_stop") || text_is(record, "action", "limit_resume")) continue;
    if (text_is(record, "phase", "intent")) {
      std::erase_if(open, [&](const Value& i) { return member_or_null(i, "session") == member_or_null(record, "session"); });
      open.push_back(record);
    } else if (record.is_object() && record.find("outcome") != nullptr) {
      std::erase_if(open, [&](const Value& i) { return record_matches_session(record, i); });
    }
  }
  std::erase_if(open, [&](const Value& i) {
    const std::optional<int64_t> at = json::integer_of(i, "at");
    return !at || *at > now - 60 || *at < now - 3599;
  });
  return open;
}

std::vector<const Value*> settled_duty_actions(const std::vector<Value>& journal) {
  std::vector<const Value*> open;
  std::vector<const Value*> settled;
  for (const Value& record : journal) {
    if (text_is(record, "action", "dispatch_stop")) {
      if (!text_is(record, "phase", "intent")) settled.push_back(&record);
      continue;
    }
    if (text_is(record, "phase", "intent")) {
      std::erase_if(open, [&](const Value* i) { return member_or_null(*i, "session") == member_or_null(record, "session"); });
      open.push_back(&record);
      continue;
    }
    const size_t before = open.size();
    std::erase_if(open, [&](const Value* i) { return record_matches_session(record, *i); });
    if (open.size() != before || !record.is_object() || record.find("finished_at") == nullptr) settled.push_back(&record);
  }
  return settled;
}

std::string duty_closed_outcome(const std::filesystem::path& data_folder, const std::string& session_id,
                                const std::string& home, const std::string& folder, bool give_message,
                                const Clock& clock) {
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  for (const LiveClaudeSession& live : machine_sessions_view(data_folder, now, clock).second) {
    if (live.session_id == session_id) return "closed_held_elsewhere";
  }
  auto status = platform::file_status(folder);
  if (!status.ok() || !status->is_directory()) return "closed_no_folder";
  const std::optional<std::filesystem::path> claude = find_program("claude");
  if (!claude) return "closed_no_claude";
  if (path_lies_under(home, data_folder.string())) {
    auto home_status = platform::file_status(home);
    if (home_status.ok() && home_status->is_directory()) (void)write_claude_json(home, folder);
  }
  ResumeRequest request;
  request.home = home;
  request.work_folder = folder;
  request.session_id = session_id;
  request.program = claude->string();
  request.extra_args = claude_full_access_args(data_folder.string());
  if (give_message) request.prompt = kDutyRestartMessage;
  const std::string script = build_resume_script(request, capture_login_path());
  std::string name;
  for (char c : session_id) {
    if (is_ascii_alnum(c) || c == '-') name += c;
  }
  const std::filesystem::path duty = data_folder / "duty";
  const std::filesystem::path path = duty / (name + ".command");
  if (!create_folders(duty.string(), 0700) || !write_private_file(path.string(), script).ok() ||
      !platform::change_mode(path.string(), 0700).ok()) {
    return "closed_not_restarted";
  }
  (void)mark_session_resuming(data_folder, session_id, std::max<int64_t>(clock.unix_now_secs(), 0));
  if (!open_terminal(path).ok()) {
    (void)clear_session_resuming(data_folder, session_id);
    return "closed_not_restarted";
  }
  return "restarted";
}

std::vector<Value> read_duty_intents(const std::filesystem::path& data_folder) {
  auto text_read = read_private_file((data_folder / kIntentsFile).string(), 262'144);
  if (!text_read.ok()) return {};
  auto value = json::read_strict(*text_read);
  if (!value.ok() || !value->is_object()) return {};
  const Value* intents = value->find("intents");
  if (intents == nullptr || !intents->is_array()) return {};
  return intents->items();
}

Result<Value> run_duty_officer(const std::filesystem::path& data_folder, int64_t now, const Clock& clock, bool dry_run,
                               const Pause& pause) {
  LW_ASSIGN_OR_RETURN(const DutySettings settings, load_duty_settings(data_folder));
  const auto started = std::chrono::steady_clock::now();
  DutySessions sessions = prepare_duty_sessions(data_folder, now, clock, !dry_run);
  const std::set<std::string> elsewhere = handled_elsewhere(data_folder, now);
  const std::set<std::string> wave = restart_wave_sessions(data_folder, now);

  std::set<uint32_t> by_caller;
  {
    const SessionList list = session_list_cached(data_folder, now, 15).second;
    std::set<std::string> launch_ids;
    for (const Value& row : list.launches) {
      const Value& by = member_or_null(row, "launched_by");
      const std::string* who = json::text_of(by, "by");
      const bool caller = (who != nullptr && !who->empty()) || text_is(by, "surface", "orvane") ||
                          !member_or_null(by, "dispatch").is_null() || !member_or_null(row, "dispatch").is_null();
      const std::string* id = json::text_of(row, "launch_id");
      if (caller && id != nullptr) launch_ids.insert(*id);
    }
    const Value& rows = member_or_null(list.view, "sessions");
    if (rows.is_array()) {
      for (const Value& row : rows.items()) {
        const std::string* id = json::text_of(row, "launch_id");
        const std::optional<uint32_t> pid = row_pid(row);
        if (id != nullptr && pid && launch_ids.contains(*id)) by_caller.insert(*pid);
      }
    }
  }

  Value::Items acted;
  if (!dry_run) {
    for (const Value& intent : unfinished_duty_intents(read_duty_log(data_folder), now)) {
      const std::string* session = json::text_of(intent, "session");
      const std::string* folder = json::text_of(intent, "folder");
      uint64_t pid = 0;
      const Value& pid_value = member_or_null(intent, "pid");
      if (session == nullptr || folder == nullptr || !pid_value.is_integer() || !pid_value.get_u64(pid)) continue;
      const std::string* config_text = json::text_of(intent, "config");
      const std::string config = config_text != nullptr ? *config_text : std::string();
      std::string outcome;
      if (process_exists(pid)) {
        outcome = "interrupted";
      } else if (text_is(intent, "action", "restart")) {
        const Value& prompt = member_or_null(intent, "prompt");
        outcome =
            duty_closed_outcome(data_folder, *session, config, *folder, prompt.is_bool() && prompt.as_bool(), clock);
      } else {
        outcome = "closed";
      }
      Value record = sorted_record(Value::object({{"at", member_or_null(intent, "at")},
                                                  {"action", member_or_null(intent, "action")},
                                                  {"reason", member_or_null(intent, "reason")},
                                                  {"host", member_or_null(intent, "host")},
                                                  {"session", text(*session)},
                                                  {"folder", text(*folder)},
                                                  {"pid", Value::unsigned_integer(pid)},
                                                  {"outcome", text(outcome)},
                                                  {"finished_at", integer(now)}}));
      duty_log_locked(data_folder, record);
      if (outcome.starts_with("closed")) {
        append_resumable(data_folder, *session, config, *folder, member_or_null(intent, "reason"), now);
      }
      log_event("session_duty", {{"action", "finish_interrupted"}, {"outcome", outcome}});
      acted.push_back(std::move(record));
    }
  }

  const std::vector<Value> journal = read_duty_log(data_folder);
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), clock);
  uint32_t left_to_caller = 0, left_to_limit = 0, protected_count = 0, unmeasured = 0;
  std::vector<Value> refusals;
  for (const DutyEntry& e : sessions.entries) {
    if (acted.size() >= kActsPerPass) break;
    const AgentSessionRow& row = e.row;
    if (elsewhere.contains(row.session_id) || held_by_monitor(data_folder, e, now) || wave.contains(row.session_id)) {
      continue;
    }
    const std::optional<DutyVerdict> verdict =
        duty_verdict(e, settings.stuck_minutes, settings.idle_minutes, now, sessions.duplicates.contains(row.pid));
    if (!verdict) continue;
    if (verdict->reason != "duplicate" && waiting_on_rate_limit(e, now)) continue;
    if (verdict->reason == "idle" && closed_for_idle_before(journal, row.session_id)) continue;
    bool limit_hit = false;
    if (verdict->reason == "stuck") {
      const std::string path = row_transcript(e);
      const std::optional<std::string> tail = path.empty() ? std::nullopt : read_transcript_tail(path);
      limit_hit = tail && scan_transcript_limits(*tail).has_value();
    }
    if (by_caller.contains(row.pid)) {
      ++left_to_caller;
      continue;
    }
    if (limit_hit) {
      ++left_to_limit;
      continue;
    }
    std::string action = verdict->restart ? "restart" : "close";
    if (verdict->restart) {
      size_t restarts = 0;
      for (const Value* r : settled_duty_actions(journal)) {
        const std::string* outcome = json::text_of(*r, "outcome");
        if (text_is(*r, "session", row.session_id) && text_is(*r, "action", "restart") && outcome != nullptr &&
            (*outcome == "restarted" || outcome->starts_with("closed")) &&
            within_six_hours(member_or_null(*r, "at"), now)) {
          ++restarts;
        }
      }
      if (restarts > 2) action = "close";
    }
    const bool prompt = action == "restart";
    const int64_t at =
        now + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const std::optional<std::string> refused = match_protected_registry(registry, row.folder, row.session_id, row.pid);
    if (refused || is_protected_folder(row.folder) || has_protection_marker(row.pid)) {
      if (refused) ++(*refused == "registry-unmeasured" ? unmeasured : protected_count);
      Value refusal = Value::object({{"session", text(row.session_id)},
                                     {"action", text(action)},
                                     {"reason", text(verdict->reason)},
                                     {"pid", Value::unsigned_integer(row.pid)},
                                     {"folder", text(row.folder)},
                                     {"host", text(row.host)},
                                     {"since", integer(at)},
                                     {"at", integer(at)}});
      if (refused) json::put_member(refusal, "refused", text(*refused));
      refusals.push_back(sorted_record(std::move(refusal)));
      continue;
    }
    Value base = Value::object({{"at", integer(at)},
                                {"action", text(action)},
                                {"reason", text(verdict->reason)},
                                {"session", text(row.session_id)},
                                {"folder", text(row.folder)},
                                {"pid", Value::unsigned_integer(row.pid)},
                                {"host", text(row.host)}});
    std::string outcome = "planned";
    if (!dry_run) {
      Value intent = base;
      json::put_member(intent, "phase", text("intent"));
      json::put_member(intent, "config", text(row.config));
      json::put_member(intent, "prompt", Value::boolean(prompt));
      duty_log_locked(data_folder, intent);
      const bool ended = stop_process(static_cast<int32_t>(row.pid), row.start_ticks, pause);
      if (ended && action == "restart") {
        outcome = duty_closed_outcome(data_folder, row.session_id, row.config, row.folder, true, clock);
      } else {
        outcome = ended ? "closed" : "still_running";
      }
    }
    json::put_member(base, "outcome", text(outcome));
    base = sorted_record(std::move(base));
    if (!dry_run) {
      duty_log_locked(data_folder, base);
      if (outcome.starts_with("closed")) {
        append_resumable(data_folder, row.session_id, row.config, row.folder, text(verdict->reason), at);
      }
      log_event("session_duty", {{"action", action}, {"reason", verdict->reason}, {"outcome", outcome}});
    }
    acted.push_back(std::move(base));
  }
  if (!dry_run) {
    if (left_to_caller + left_to_limit > 0) {
      log_event("duty_left", {{"caller", static_cast<int64_t>(left_to_caller)}, {"limit", static_cast<int64_t>(left_to_limit)}});
    }
    if (protected_count + unmeasured > 0) {
      log_event("duty_refused", {{"protected", static_cast<int64_t>(protected_count)},
                                 {"registry_unmeasured", static_cast<int64_t>(unmeasured)}});
    }
    if (acted.size() < kActsPerPass) rewrite_intents(data_folder, refusals);
  }
  return sorted_record(Value::object({{"acted", Value::array(std::move(acted))},
                                      {"intents", Value::array(std::move(refusals))},
                                      {"dry_run", Value::boolean(dry_run)},
                                      {"left_to_caller", Value::unsigned_integer(left_to_caller)},
                                      {"left_to_limit", Value::unsigned_integer(left_to_limit)}}));
}

std::atomic<int64_t>& duty_officer_step_attempted_at() {
  static std::atomic<int64_t> attempted{0};
  return attempted;
}

void run_duty_officer_step(const std::filesystem::path& data_folder, int64_t now, const Clock& clock) {
  std::atomic<int64_t>& last_attempt = duty_officer_step_attempted_at();
  int64_t last = last_attempt.load();
  do {
    if (now - last < 300) return;
  } while (!last_attempt.compare_exchange_weak(last, now));
  Result<DutySettings> settings = load_duty_settings(data_folder);
  if (settings.ok() && settings->on) (void)run_duty_officer(data_folder, now, clock, false);
}

Result<Value> duty_operation(const std::filesystem::path& data_folder, const DutyRequest& request, int64_t now,
                             const Clock& clock, const Pause& pause) {
  if (request.on || request.stuck_minutes || request.waiting_minutes || request.idle_minutes || request.max_age_hours) {
    // A missing file gives the defaults; a damaged one is kept for the person, never written over.
    Result<DutySettings> current = load_duty_settings(data_folder);
    if (!current.ok()) return Error{duty_message::kUnreadableKept, current.code()};
    DutySettings s = *current;
    if (request.on) s.on = *request.on;
    if (request.stuck_minutes) s.stuck_minutes = *request.stuck_minutes;
    if (request.waiting_minutes) s.waiting_minutes = *request.waiting_minutes;
    if (request.idle_minutes) s.idle_minutes = *request.idle_minutes;
    if (request.max_age_hours) s.max_age_hours = *request.max_age_hours;
    LW_RETURN_IF_ERROR(save_duty_settings(data_folder, s));
  }
  LW_ASSIGN_OR_RETURN(const DutySettings settings, load_duty_settings(data_folder));
  const DutySessions sessions = prepare_duty_sessions(data_folder, now, clock, false);
  const std::set<std::string> elsewhere = handled_elsewhere(data_folder, now);
  const std::vector<Value> journal = read_duty_log(data_folder);

  Value::Items due;
  uint64_t watched = 0, dashboards = 0, items = 0, headless = 0, waiting = 0, commands = 0;
  for (const DutyEntry& e : sessions.entries) {
    const AgentSessionRow& row = e.row;
    const bool by_dashboards = row.host == "dashboards";
    if (row.kind == "interactive" && !by_dashboards) {
      ++watched;
      if (row.status == "waiting") ++waiting;
      if (row.commands > 0) ++commands;
    }
    if (by_dashboards) ++dashboards;
    if (e.launch_label) ++items;
    if (row.sdk && e.has_launch_row) ++headless;

    if (elsewhere.contains(row.session_id) || held_by_monitor(data_folder, e, now)) continue;
    const std::optional<DutyVerdict> verdict =
        duty_verdict(e, settings.stuck_minutes, settings.idle_minutes, now, sessions.duplicates.contains(row.pid));
    if (!verdict) continue;
    if (verdict->reason == "idle" && closed_for_idle_before(journal, row.session_id)) continue;
    if (verdict->reason != "duplicate" && waiting_on_rate_limit(e, now)) continue;
    due.push_back(sorted_record(
        Value::object({{"pid", Value::unsigned_integer(row.pid)},
                       {"session", text(row.session_id)},
                       {"folder", text(row.folder)},
                       {"reason", text(verdict->reason)},
                       {"host", text(row.host)},
                       {"action", text(verdict->restart ? "restart" : "close")},
                       {"protected", Value::boolean(is_protected_folder(row.folder) || has_protection_marker(row.pid))}})));
  }
  Value::Items recent;
  const std::vector<const Value*> settled = settled_duty_actions(journal);
  for (auto it = settled.rbegin(); it != settled.rend() && recent.size() < 20; ++it) recent.push_back(**it);
  Value::Items waits;
  for (const LimitWait& wait : load_limit_waits(data_folder)) waits.push_back(sorted_record(limit_wait_json(wait)));
  const int64_t idle_closes = std::max<int64_t>(int64_t{settings.idle_minutes} * 60, kIdleFloorSecs) / 60;
  Value report = Value::object({{"settings", sorted_record(duty_settings_json(settings))},
                                {"check_seconds", Value::unsigned_integer(300)},
                                {"idle_closes_after_minutes", integer(idle_closes)},
                                {"idle_end_after_minutes", Value::unsigned_integer(settings.idle_minutes)},
                                {"watched", Value::unsigned_integer(watched)},
                                {"left_to_dashboards", Value::unsigned_integer(dashboards)},
                                {"left_to_items", Value::unsigned_integer(items)},
                                {"headless_managed", Value::unsigned_integer(headless)},
                                {"waiting_for_person", Value::unsigned_integer(waiting)},
                                {"running_commands", Value::unsigned_integer(commands)},
                                {"due", Value::array(std::move(due))},
                                {"limit_waits", Value::array(std::move(waits))},
                                {"intents", Value::array(read_duty_intents(data_folder))},
                                {"recent", Value::array(std::move(recent))},
                                {"supported", Value::boolean(true)}});
  if (request.run || request.dry_run) {
    LW_ASSIGN_OR_RETURN(Value check, run_duty_officer(data_folder, now, clock, request.dry_run || !request.run, pause));
    json::put_member(report, "check", std::move(check));
  }
  return sorted_record(std::move(report));
}

}  // namespace lanternwick
