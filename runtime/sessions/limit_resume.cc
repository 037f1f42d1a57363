#include "runtime/sessions/limit_resume.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "base/json/json_members.h"
#include "base/guarded.h"
#include "base/path_components.h"
#include "core/balancing/balancing_settings.h"
#include "core/credentials/claude_bindings.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/capacity_refusal.h"
#include "core/sessions/duty_journal.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/resuming_sessions.h"
#include "core/sessions/session_host_start.h"
#include "core/sessions/session_journals.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/launch_end.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/parking.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/resume_session.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {
namespace {

using json::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }
Value integer(int64_t n) { return Value::signed_integer(n); }
Value optional_text(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value(); }

constexpr int64_t kSettleSecs = 60;
constexpr int64_t kRepeatWindowSecs = 21'600;
constexpr size_t kActsPerPass = 3;

// One launch of the data folder's running sessions names the session as its provider session.
bool launch_holds_session(const std::filesystem::path& data_folder, const std::string& session_id, int64_t now,
                          const Clock& clock) {
  const json::Value view = machine_sessions_view(data_folder, now, clock).first;
  const json::Value* rows = view.is_object() ? view.find("sessions") : nullptr;
  if (rows == nullptr || !rows->is_array()) return false;
  for (const json::Value& row : rows->items()) {
    const std::string* launch_id = json::text_of(row, "launch_id");
    if (launch_id == nullptr) continue;
    const std::optional<json::Value> record = read_launch_record(data_folder, *launch_id);
    const std::string* provider = record ? json::text_of(*record, "provider_session_id") : nullptr;
    if (provider != nullptr && *provider == session_id) return true;
  }
  return false;
}

// Copies the source transcript over a missing or shorter destination through ".<id>.jsonl.part".
bool copy_history(const std::filesystem::path& source, const std::filesystem::path& destination,
                  const std::string& session_id) {
  auto from_status = platform::link_status(source.string());
  if (!from_status.ok() || !from_status->is_regular()) return false;
  auto to_status = platform::link_status(destination.string());
  if (to_status.ok()) {
    if (to_status->is_symlink()) return false;
    if (to_status->is_regular() && to_status->size >= from_status->size) return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return false;
  platform::OpenOptions read;
  read.follow_links = false;
  read.non_blocking = true;
  auto from = platform::open_file(source.string(), read);
  if (!from.ok()) return false;
  const std::string part = (destination.parent_path() / ("." + session_id + ".jsonl.part")).string();
  platform::OpenOptions write;
  write.access = platform::Access::write;
  write.create = true;
  write.truncate = true;
  write.follow_links = false;
  write.mode = 0600;
  auto to = platform::open_file(part, write);
  if (!to.ok()) return false;
  if (!platform::clone_or_copy(from->get(), to->get()).ok() || !platform::full_sync(to->get()).ok() ||
      !platform::rename_file(part, destination.string()).ok()) {
    (void)platform::remove_file(part);
    return false;
  }
  return true;
}

// Pids of the running Claude Code processes of the session; none while the view is degraded.
std::optional<std::vector<uint32_t>> live_session_pids(const std::filesystem::path& data_folder, int64_t now,
                                                       const Clock& clock, const std::string& session_id) {
  auto [view, live] = machine_sessions_view(data_folder, now, clock);
  if (view_degraded(view)) return std::nullopt;
  std::vector<uint32_t> pids;
  for (const LiveClaudeSession& s : live) {
    if (s.session_id == session_id) pids.push_back(s.pid);
  }
  return pids;
}

bool matches_session(const Value& record, const std::string& session) {
  const std::string* action = json::text_of(record, "action");
  const std::string* id = json::text_of(record, "session");
  return action != nullptr && *action == "limit_resume" && id != nullptr && *id == session;
}

bool matches_stop(const Value& record, const std::string& session, int64_t stop_at) {
  const std::optional<int64_t> at = json::integer_of(record, "stop_at");
  return matches_session(record, session) && at && *at == stop_at;
}

Value with(Value base, std::initializer_list<std::pair<const char*, Value>> extra) {
  for (const auto& kv : extra) json::put_member(base, kv.first, kv.second);
  return base;
}

Value target_json(const ResumeTarget& t) {
  return sorted_record(Value::object({{"config", text(t.config)},
                                      {"copy_from", optional_text(t.copy_from)},
                                      {"model", optional_text(t.model)},
                                      {"hosted", Value::boolean(t.hosted)},
                                      {"pool", optional_text(t.pool)}}));
}

Value pids_json(const std::vector<uint32_t>& pids) {
  Value::Items items;
  for (uint32_t pid : pids) items.push_back(Value::unsigned_integer(pid));
  return Value::array(std::move(items));
}

// The target an intent names: an object or the array of its five values.
std::optional<ResumeTarget> read_target(const Value* value) {
  if (value == nullptr) return std::nullopt;
  std::array<const Value*, 5> f{};
  static constexpr std::array<std::string_view, 5> kNames = {"config", "copy_from", "model", "hosted", "pool"};
  if (value->is_object()) {
    if (json::has_repeated_key(*value)) return std::nullopt;
    for (size_t i = 0; i < kNames.size(); ++i) f[i] = value->find(kNames[i]);
  } else if (value->is_array() && value->items().size() == kNames.size()) {
    for (size_t i = 0; i < kNames.size(); ++i) f[i] = &value->items()[i];
  } else {
    return std::nullopt;
  }
  auto optional = [](const Value* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  ResumeTarget t;
  if (f[0] == nullptr || !f[0]->is_string() || f[3] == nullptr || !f[3]->is_bool()) return std::nullopt;
  t.config = f[0]->as_string();
  t.hosted = f[3]->as_bool();
  if (!optional(f[1], t.copy_from) || !optional(f[2], t.model) || !optional(f[4], t.pool)) return std::nullopt;
  if (t.model && *t.model != kOpusModel && *t.model != kSonnetModel) t.model.reset();
  return t;
}

bool process_exists(uint64_t pid) {
  return pid > 1 && pid <= INT32_MAX && platform::probe_process(static_cast<int32_t>(pid)) == platform::ProbeOutcome::exists;
}

std::string outcome_of_resume(const Result<std::optional<std::string>>& resumed) {
  if (resumed.ok()) return "resumed";
  return resumed.message() == resume_message::kStillRunning ? "held_elsewhere" : "closed_not_resumed";
}

// Step 1–2 of a pass: the intents of earlier passes that no outcome answered, 60 s to an hour old,
// settled now.
void settle_pending_intents(const std::filesystem::path& data_folder, const std::vector<Value>& journal, int64_t now,
                            const Clock& clock, const LimitResumeWorld& world) {
  static const Value kNull;
  auto member = [](const Value& record, std::string_view key) -> const Value& {
    const Value* v = record.find(key);
    return v != nullptr ? *v : kNull;
  };
  std::vector<Value> pending;
  for (const Value& record : journal) {
    const std::string* action = record.is_object() ? json::text_of(record, "action") : nullptr;
    if (action == nullptr || *action != "limit_resume") continue;
    const std::string* phase = json::text_of(record, "phase");
    if (phase != nullptr && *phase == "intent") {
      std::erase_if(pending, [&](const Value& i) { return member(i, "session") == member(record, "session"); });
      pending.push_back(record);
    } else if (record.find("outcome") != nullptr) {
      std::erase_if(pending, [&](const Value& i) {
        return member(i, "session") == member(record, "session") && member(i, "stop_at") == member(record, "stop_at");
      });
    }
  }
  for (const Value& intent : pending) {
    const std::optional<int64_t> at = json::integer_of(intent, "at");
    // Compared as times, not as an age: a line may hold any number, whose age overflows.
    if (!at || *at > now - 60 || *at <= now - 3600) continue;
    const std::string* session = json::text_of(intent, "session");
    const std::string* folder = json::text_of(intent, "folder");
    const Value* pid_value = intent.find("pid");
    uint64_t pid = 0;
    if (session == nullptr || session->empty() || folder == nullptr || folder->empty() || pid_value == nullptr ||
        !pid_value->is_integer() || !pid_value->get_u64(pid)) {
      continue;
    }
    const std::optional<ResumeTarget> target = read_target(intent.find("target"));
    std::string outcome;
    if (process_exists(pid)) {
      (void)clear_session_resuming(data_folder, *session);
      outcome = "interrupted";
    } else if (!target) {
      outcome = "closed_not_resumed";
    } else {
      outcome = outcome_of_resume(resume_limited_session(data_folder, now, clock, *session, *folder, *target, world));
    }
    Value record = Value::object();
    for (const json::Member& m : intent.members()) {
      if (m.key != "phase" && m.key != "config" && m.key != "target") record.members().push_back(m);
    }
    json::put_member(record, "outcome", text(outcome));
    json::put_member(record, "finished_at", integer(now));
    duty_log_locked(data_folder, record);
  }
}

struct Transcript {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::optional<LimitHit> hit;
};

// The limits found per transcript, kept while its length and modification time stay. A holder
// that failed marks it poisoned: from then on every transcript is scanned and nothing is kept.
using TranscriptCache = Guarded<std::map<std::filesystem::path, Transcript>>;
TranscriptCache& transcript_cache() {
  static TranscriptCache* cache = new TranscriptCache();
  return *cache;
}

std::set<std::string> collect_runtime_groups(const std::filesystem::path& data_folder) {
  std::set<std::string> groups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_folder / "runtimes", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("claude-") || name.find(".run-") != std::string::npos) continue;
    auto route = platform::file_status((it->path() / "lanternwick-route.json").string());
    if (route.ok() && route->is_regular()) groups.insert(name.substr(7));
  }
  return groups;
}

}  // namespace

std::atomic<int64_t>& own_home_seen_at() {
  static std::atomic<int64_t> seen{0};
  return seen;
}

// A mark ahead of `now` (the clock went back) still wants it, until 600 s after the mark.
bool own_account_wanted(int64_t seen_at, int64_t now) { return seen_at != 0 && now < 600 + seen_at; }

Result<std::optional<std::string>> resume_limited_session(const std::filesystem::path& data_folder, int64_t now,
                                                          const Clock& clock, const std::string& session_id,
                                                          const std::string& folder, const ResumeTarget& target,
                                                          const LimitResumeWorld& world) {
  for (int i = 0; i < 10 && launch_holds_session(data_folder, session_id, now, clock); ++i) {
    world.pause(std::chrono::milliseconds(500));
  }
  auto fail = [&](std::string message) -> Result<std::optional<std::string>> {
    (void)clear_session_resuming(data_folder, session_id);
    return Error{std::move(message), "not_resumed"};
  };
  if (target.copy_from) {
    const auto source = agent_transcript_path(*target.copy_from, folder, session_id);
    const auto destination = agent_transcript_path(target.config, folder, session_id);
    if (!source || !destination || !copy_history(*source, *destination, session_id)) {
      return fail(resume_message::kHistoryGone);
    }
  }
  (void)clear_session_resuming(data_folder, session_id);
  std::optional<std::filesystem::path> tool;
  if (target.hosted) {
    tool = locate_cli_binary();
    if (!tool) return fail(parking_message::kNoTool);
  }
  ResumeOptions options;
  options.launched_by.by = "limit-resume";
  options.launched_by.surface = "recovery";
  options.location = SessionHome{target.config, folder};
  options.message = kLimitResumeNote;
  options.model = target.model;
  options.in_place = target.hosted;
  options.hosted = target.hosted;
  Result<json::Value> resumed = resume_session(data_folder, session_id, now, clock, options);
  if (!resumed.ok()) return fail(resumed.message());
  if (!target.hosted) return std::optional<std::string>();
  const std::string* launch_id = json::text_of(*resumed, "launch_id");
  const std::string* script = json::text_of(*resumed, "script");
  if (launch_id == nullptr || script == nullptr) return fail(resume_message::kNotOpened);
  Status hosted = spawn_session_host(data_folder, *launch_id, *script, *tool);
  if (!hosted.ok()) {
    world.pause(std::chrono::seconds(2));
    if (!read_session_record(data_folder, *launch_id)) {
      (void)mark_launch_ended(data_folder, *launch_id, "not_started", now, std::nullopt);
      return fail(hosted.message());
    }
  }
  return std::optional<std::string>(*launch_id);
}

LimitPlan plan_limit_resume(const std::vector<LimitedSession>& sessions, const ResumeContext& context,
                            const std::vector<Value>& journal, const std::vector<LimitWait>& previous, int64_t now,
                            const Clock& clock, const std::filesystem::path& data_folder,
                            const LimitResumeWorld& world) {
  std::map<std::string, uint32_t> left;
  Value::Items acted;
  std::vector<LimitWait> waits;
  std::set<std::string> considered;
  std::optional<BalancingSettings> balancing;
  std::optional<ProtectedRegistry> registry;

  for (const LimitedSession& s : sessions) {
    const int64_t stop_at = s.limit.at;
    if (now - stop_at < kSettleSecs) {
      ++left["settling"];
      continue;
    }
    bool done = false;
    bool pending = false;
    for (const Value& record : journal) {
      if (!matches_stop(record, s.session, stop_at)) continue;
      const std::string* phase = json::text_of(record, "phase");
      const std::string* outcome = json::text_of(record, "outcome");
      if (phase != nullptr && *phase == "intent") {
        pending = true;
      } else if (outcome != nullptr && (*outcome == "resumed" || *outcome == "still_running" ||
                                        *outcome == "held_elsewhere" || *outcome == "closed_not_resumed")) {
        done = true;
      } else if (record.find("outcome") != nullptr) {
        pending = false;
      }
    }
    if (done || pending) {
      ++left["done"];
      continue;
    }
    if (!considered.insert(s.session).second) {
      ++left["same_session"];
      continue;
    }
    const std::string scope = s.limit.model_limit ? "model" : "account";
    const Value base = Value::object({{"action", text("limit_resume")},
                                      {"reason", text(s.limit.limit_type.value_or("limit"))},
                                      {"scope", text(scope)},
                                      {"session", text(s.session)},
                                      {"folder", text(s.folder)},
                                      {"pid", Value::unsigned_integer(s.pid)},
                                      {"host", text(s.host)},
                                      {"stop_at", integer(stop_at)}});
    auto record_outcome = [&](const std::string& word, std::initializer_list<std::pair<const char*, Value>> extra) {
      for (const Value& record : journal) {
        const std::string* outcome = json::text_of(record, "outcome");
        if (matches_stop(record, s.session, stop_at) && outcome != nullptr && *outcome == word) return;
      }
      Value line = with(base, {{"at", integer(now)}, {"outcome", text(word)}});
      for (const auto& kv : extra) json::put_member(line, kv.first, kv.second);
      duty_log_locked(data_folder, line);
    };

    size_t resumes = 0;
    for (const Value& record : journal) {
      const std::string* outcome = json::text_of(record, "outcome");
      const std::optional<int64_t> at = json::integer_of(record, "at");
      // Compared as a time, not as an age: a line may hold any number, whose age overflows.
      if (matches_session(record, s.session) && outcome != nullptr && *outcome == "resumed" && at &&
          *at > now - kRepeatWindowSecs) {
        ++resumes;
      }
    }
    if (resumes > 2) {
      record_outcome("repeated", {});
      ++left["repeated"];
      continue;
    }

    const ResumeChoice choice = choose_resume_target(LimitedPlace{s.config, s.folder, s.host, s.limit}, context);
    if (std::holds_alternative<OwnAccountUnknown>(choice)) {
      ++left["native_unknown"];
      continue;
    }
    if (const auto* none = std::get_if<NoRoom>(&choice)) {
      record_outcome("no_room", {{"pool", optional_text(none->pool)},
                                 {"free_at", none->free_at ? integer(*none->free_at) : Value()}});
      LimitWait wait{s.session, s.folder, none->pool, s.limit.model_limit ? LimitWait::Scope::model : LimitWait::Scope::account,
                     s.limit.limit_type, none->free_at, stop_at, now};
      for (const LimitWait& before : previous) {
        if (before.session == s.session && before.stop_at == stop_at) {
          wait.since = before.since;
          break;
        }
      }
      waits.push_back(std::move(wait));
      ++left["no_room"];
      continue;
    }
    const ResumeTarget& target = std::get<ResumeTarget>(choice);
    if (acted.size() >= kActsPerPass) {
      ++left["next_pass"];
      continue;
    }

    std::vector<uint32_t> pids;
    std::vector<std::optional<uint64_t>> starts;
    for (const LimitedSession& other : sessions) {
      if (other.session == s.session) {
        pids.push_back(other.pid);
        starts.push_back(other.start_ticks);
      }
    }
    const std::optional<std::vector<uint32_t>> live = live_session_pids(data_folder, now, clock, s.session);
    if (!live) {
      ++left["unread"];
      continue;
    }
    if (std::any_of(live->begin(), live->end(),
                    [&](uint32_t pid) { return std::find(pids.begin(), pids.end(), pid) == pids.end(); })) {
      record_outcome("copy_working", {{"pids", pids_json(*live)}});
      ++left["copy_working"];
      continue;
    }

    if (!balancing) {
      Result<BalancingSettings> loaded = load_balancing_settings(data_folder);
      balancing = loaded.ok() ? std::move(*loaded) : BalancingSettings{};
    }
    if (!registry) registry = load_protected_registry(protected_registry_path(), clock);
    const bool priority =
        (target.pool && (std::find(balancing->critical.begin(), balancing->critical.end(), *target.pool) !=
                             balancing->critical.end() ||
                         std::find(balancing->tracks.begin(), balancing->tracks.end(), *target.pool) !=
                             balancing->tracks.end())) ||
        match_protected_registry(*registry, s.folder).value_or("").starts_with("protected ");
    std::optional<DiskFloorDecision> admission;  // a reservation held until the resume has ended
    if (priority) {
      log_event("limit_resume_priority", {{"outcome", "admitted"}});
    } else {
      admission = check_disk_floor(data_folder, false, std::nullopt, std::nullopt, s.folder, clock);
      if (std::holds_alternative<Refused>(*admission) || std::holds_alternative<DiskRefused>(*admission)) {
        record_outcome("at_capacity", {{"pool", optional_text(target.pool)}});
        ++left["at_capacity"];
        continue;
      }
    }

    Value intent = with(base, {{"at", integer(now)},
                               {"phase", text("intent")},
                               {"config", text(s.config)},
                               {"target", target_json(target)}});
    if (pids.size() >= 2) json::put_member(intent, "pids", pids_json(pids));
    duty_log_locked(data_folder, intent);

    (void)mark_session_resuming(data_folder, s.session, now);
    bool all_stopped = true;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (!stop_process(static_cast<int32_t>(pids[i]), starts[i], world.pause)) all_stopped = false;
    }
    std::string outcome;
    std::optional<std::string> launch_id;
    if (!all_stopped) {
      (void)clear_session_resuming(data_folder, s.session);
      outcome = "still_running";
    } else {
      Result<std::optional<std::string>> resumed =
          resume_limited_session(data_folder, now, clock, s.session, s.folder, target, world);
      outcome = outcome_of_resume(resumed);
      if (resumed.ok()) launch_id = *resumed;
    }
    admission.reset();

    Value line = with(base, {{"at", integer(now)},
                             {"outcome", text(outcome)},
                             {"pool", optional_text(target.pool)},
                             {"model", optional_text(target.model)},
                             {"hosted", Value::boolean(target.hosted)},
                             {"moved_home", Value::boolean(target.copy_from.has_value())},
                             {"launch_id", optional_text(launch_id)}});
    duty_log_locked(data_folder, line);
    log_event("session_limit_resume", {{"outcome", outcome}, {"scope", scope}});
    acted.push_back(sorted_record(std::move(line)));
  }

  Value::Members counts;
  for (const auto& kv : left) counts.push_back({kv.first, Value::unsigned_integer(kv.second)});
  const size_t waiting = waits.size();
  return LimitPlan{Value::object({{"acted", Value::array(std::move(acted))},
                                  {"dry_run", Value::boolean(false)},
                                  {"left", Value::object(std::move(counts))},
                                  {"waiting", Value::unsigned_integer(waiting)}}),
                   std::move(waits)};
}

json::Value run_limit_resume(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                             const UsageWindows* windows, const LimitResumeWorld& world) {
  const std::vector<Value> journal = read_duty_log(data_folder);
  settle_pending_intents(data_folder, journal, now, clock, world);

  const bool own_off = own_sign_in_off(data_folder.string());
  std::vector<AgentSessionRow> rows = read_agent_session_registry(data_folder, clock);
  std::erase_if(rows, [&](const AgentSessionRow& row) {
    return row.kind != "interactive" || (row.status != "waiting" && row.status != "idle") ||
           now - row.status_since < 60 || row.session_id.empty();
  });
  keep_own_home_sessions(data_folder, rows, own_off);

  std::map<std::filesystem::path, Transcript> cached;
  {
    TranscriptCache::Lock lock = transcript_cache().lock();
    if (!lock.poisoned()) cached = *lock;
  }
  std::map<std::filesystem::path, Transcript> seen;
  std::vector<LimitedSession> limited;
  for (const AgentSessionRow& row : rows) {
    const std::optional<std::filesystem::path> path = agent_transcript_path(row.config, row.folder, row.session_id);
    if (!path) continue;
    // The size and time of the file the tail is read from: a transcript behind a symbolic link
    // is scanned again when the file it leads to changes.
    auto status = platform::file_status(path->string());
    if (!status.ok()) continue;
    Transcript entry{status->size, status->modified_ns, std::nullopt};
    auto hit = cached.find(*path);
    if (hit != cached.end() && hit->second.size == entry.size && hit->second.modified_ns == entry.modified_ns) {
      entry.hit = hit->second.hit;
    } else if (const std::optional<std::string> tail = read_transcript_tail(*path)) {
      entry.hit = scan_transcript_limits(*tail);
    }
    seen[*path] = entry;
    if (!entry.hit || is_protected_folder(row.folder) || has_protection_marker(row.pid)) continue;
    limited.push_back(LimitedSession{row.session_id, row.folder, row.config, row.host, row.pid,
                                     row.start_ticks, *entry.hit});
  }
  {
    TranscriptCache::Lock lock = transcript_cache().lock();
    if (!lock.poisoned()) *lock = std::move(seen);
  }

  const std::optional<UsageWindowsState> room = windows != nullptr ? windows->read(now) : std::nullopt;
  if (!room) {
    return sorted_record(Value::object({{"acted", Value::array()},
                                        {"dry_run", Value::boolean(false)},
                                        {"found", Value::unsigned_integer(limited.size())},
                                        {"room", text("unknown")}}));
  }
  ResumeContext context;
  context.data_folder = data_folder;
  if (auto bindings = load_claude_bindings(data_folder); bindings.ok()) {
    for (const ClaudeBinding& b : *bindings) context.bindings.emplace_back(b.folder, b.pool);
  }
  context.runtime_groups = collect_runtime_groups(data_folder);
  context.room = *room;
  if (std::optional<ClaudeHome> own = person_claude_sign_in_home(data_folder.string())) context.own_config = own->path;
  context.own_sign_in_off = own_off;

  if (!context.room.current_claude_account) {
    for (const LimitedSession& s : limited) {
      if (std::holds_alternative<OwnSignIn>(find_session_place(data_folder, s.config, s.folder, context.bindings))) {
        own_home_seen_at().store(now);
        break;
      }
    }
  }
  const std::set<std::string> wave = restart_wave_sessions(data_folder, now);
  std::erase_if(limited, [&](const LimitedSession& s) {
    return wave.contains(s.session) || session_is_resuming(data_folder, s.session, now);
  });
  LimitPlan plan =
      plan_limit_resume(limited, context, journal, load_limit_waits(data_folder), now, clock, data_folder, world);
  save_limit_waits(data_folder, std::move(plan.waits));
  return std::move(plan.report);
}

std::atomic<int64_t>& limit_resume_step_started_at() {
  static std::atomic<int64_t> started{0};
  return started;
}

void run_limit_resume_step(const std::filesystem::path& data_folder, int64_t now, const Clock& clock,
                           const UsageWindows* windows, const LimitResumeWorld& world) {
  std::atomic<int64_t>& last_start = limit_resume_step_started_at();
  int64_t last = last_start.load();
  do {
    if (now - last < 60) return;
  } while (!last_start.compare_exchange_weak(last, now));
  Result<DutySettings> settings = load_duty_settings(data_folder);
  if (!settings.ok() || !settings->on) {
    save_limit_waits(data_folder, {});
    return;
  }
  (void)run_limit_resume(data_folder, now, clock, windows, world);
}

}  // namespace lanternwick
