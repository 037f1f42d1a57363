#include "runtime/sessions/session_list.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/guarded.h"
#include "base/identifiers.h"
#include "base/path_components.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/launch_session_file.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_watch.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRecentSecs = 86400;
constexpr int64_t kQuietSecs = 1800;
constexpr size_t kProjectEntries = 512;

json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

const std::string* text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<int64_t> integer_of(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  int64_t number = 0;
  if (value == nullptr || !value->is_integer() || !value->get_i64(number)) return std::nullopt;
  return number;
}

bool present(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && !value->is_null();
}

// The launch a process belongs to: the id its environment carries, else the launch whose session
// marker names the process or one of its ancestors.
std::optional<std::string> launch_of(uint32_t pid, const std::map<int32_t, std::string>& managed) {
  if (auto environment = platform::process_environment(pid)) {
    constexpr std::string_view kName = "LANTERNWICK_LAUNCH_ID=";
    for (const std::string& entry : *environment) {
      if (entry.starts_with(kName) && valid_short_id(std::string_view(entry).substr(kName.size()))) {
        return entry.substr(kName.size());
      }
    }
  }
  uint32_t current = pid;
  for (int i = 0; i < 8 && current > 1; ++i) {
    if (auto it = managed.find(static_cast<int32_t>(current)); it != managed.end()) return it->second;
    auto stat = platform::read_process_file(current, "stat", 4096);
    auto fields = stat ? platform::parse_process_stat(*stat) : std::nullopt;
    if (!fields) break;
    current = fields->parent;
  }
  return std::nullopt;
}

// The folders whose "projects" hold the transcripts the quiet test looks at: the person's Claude
// folder, then the account homes and group runtimes.
std::vector<fs::path> projects_folders(const fs::path& data_folder) {
  std::vector<fs::path> folders;
  if (auto person = person_claude_home()) folders.push_back(*person / "projects");
  for (const fs::path& home : list_session_homes(data_folder)) folders.push_back(home / "projects");
  return folders;
}

// The newest ".jsonl" among the first 512 entries of the working folder's project folder in
// each projects folder; none when there is none.
std::optional<int64_t> latest_transcript_write(const std::vector<fs::path>& projects, const std::string& folder) {
  std::string name = folder;
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '-';
  }
  std::optional<int64_t> latest;
  for (const fs::path& root : projects) {
    std::error_code error;
    size_t looked = 0;
    for (fs::directory_iterator it(root / name, error), end; !error && it != end && looked < kProjectEntries;
         it.increment(error), ++looked) {
      const std::string file = it->path().filename().string();
      const size_t dot = file.rfind('.');
      if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "jsonl") continue;
      auto facts = platform::link_status(it->path().string());
      if (!facts.ok() || facts->modified_ns < 0) continue;
      const int64_t at = facts->modified_ns / 1'000'000'000;
      if (!latest || at > *latest) latest = at;
    }
  }
  return latest;
}

// What the status files say of a running Claude Code process.
struct StatusFacts {
  std::string session_id;
  std::string config;
  std::string cwd;
};

struct MachineScan {
  json::Value view;
  std::vector<std::pair<std::string, uint32_t>> processes;
  std::map<uint32_t, StatusFacts> status;  // by pid, the last file of a pid counting
};

MachineScan scan_machine(const fs::path& data_folder, int64_t now, const Clock& clock) {
  MachineScan scan;
  const std::vector<uint32_t> pids = platform::listed_process_ids();
  json::Value::Items degraded;
  json::Value::Items sessions;
  if (pids.empty()) {
    degraded.push_back(sorted({{"reason", json::Value::string("proc_listpids_failed")},
                               {"source", json::Value::string("process_table")}}));
  }
  const std::map<int32_t, std::string> managed =
      pids.empty() ? std::map<int32_t, std::string>{} : managed_session_pids(data_folder, clock);
  const std::vector<fs::path> projects = projects_folders(data_folder);
  std::map<std::string, std::optional<int64_t>> writes_by_folder;
  std::set<uint32_t> claude;
  uint64_t managed_count = 0;
  uint64_t quiet_count = 0;
  for (uint32_t pid : pids) {
    const std::optional<fs::path> exe = platform::process_executable(pid);
    const std::optional<std::string_view> agent = exe ? agent_of_program(exe->string()) : std::nullopt;
    if (!agent) continue;
    if (*agent == "claude-code") claude.insert(pid);
    const std::optional<uint64_t> started_us = platform::process_start_time(pid);
    const std::optional<std::string> folder = platform::process_working_folder(pid);
    std::optional<int64_t> last_write;
    if (folder && !folder->empty()) {
      auto known = writes_by_folder.find(*folder);
      if (known == writes_by_folder.end()) {
        known = writes_by_folder.emplace(*folder, latest_transcript_write(projects, *folder)).first;
      }
      last_write = known->second;
    }
    const std::optional<std::string> launch = launch_of(pid, managed);
    const bool quiet = last_write && now - *last_write >= kQuietSecs;
    managed_count += launch ? 1 : 0;
    quiet_count += quiet ? 1 : 0;
    sessions.push_back(sorted(
        {{"agent", json::Value::string(std::string(*agent))},
         {"folder", folder && !folder->empty() ? json::Value::string(*folder) : json::Value()},
         {"last_write_at", last_write ? json::Value::signed_integer(*last_write) : json::Value()},
         {"launch_id", launch ? json::Value::string(*launch) : json::Value()},
         {"managed", json::Value::boolean(launch.has_value())},
         {"pid", json::Value::unsigned_integer(pid)},
         {"quiet", json::Value::boolean(quiet)},
         {"quiet_minutes",
          last_write ? json::Value::signed_integer(std::max<int64_t>(now - *last_write, 0) / 60) : json::Value()},
         {"started_at",
          started_us ? json::Value::signed_integer(static_cast<int64_t>(*started_us / 1'000'000)) : json::Value()}}));
  }
  // By start, unknown starts last, the scan's order kept among equals.
  std::stable_sort(sessions.begin(), sessions.end(), [](const json::Value& a, const json::Value& b) {
    return integer_of(a, "started_at").value_or(std::numeric_limits<int64_t>::max()) <
           integer_of(b, "started_at").value_or(std::numeric_limits<int64_t>::max());
  });
  const uint64_t total = sessions.size();
  scan.view = sorted({{"degraded", json::Value::array(std::move(degraded))},
                      {"managed", json::Value::unsigned_integer(managed_count)},
                      {"observed_at", json::Value::signed_integer(now)},
                      {"quiet", json::Value::unsigned_integer(quiet_count)},
                      {"quiet_after_minutes", json::Value::unsigned_integer(30)},
                      {"sessions", json::Value::array(std::move(sessions))},
                      {"total", json::Value::unsigned_integer(total)},
                      {"unmanaged", json::Value::unsigned_integer(total - managed_count)}});
  if (claude.empty()) return scan;
  for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
    const json::Value* pid_value = file.status.find("pid");
    uint64_t pid = 0;
    const std::string* session = text_of(file.status, "sessionId");
    if (pid_value == nullptr || !pid_value->is_integer() || !pid_value->get_u64(pid) || pid > 0xffffffffULL ||
        !claude.contains(static_cast<uint32_t>(pid)) || session == nullptr) {
      continue;
    }
    scan.processes.emplace_back(*session, static_cast<uint32_t>(pid));
    const std::string* cwd = text_of(file.status, "cwd");
    scan.status[static_cast<uint32_t>(pid)] = {*session, file.config.string(), cwd != nullptr ? *cwd : ""};
  }
  return scan;
}

// Moves each launch record to the session id its agent runs now.
void correct_sessions(const fs::path& data_folder, const MachineScan& scan, int64_t now) {
  if (scan.processes.empty()) return;
  std::vector<LaunchedAgent> agents;
  for (const json::Value& row : scan.view.find("sessions")->items()) {
    const std::string* launch = text_of(row, "launch_id");
    const std::string* agent = text_of(row, "agent");
    const json::Value* pid_value = row.find("pid");
    uint64_t pid = 0;
    if (launch == nullptr || agent == nullptr || *agent != "claude-code" || pid_value == nullptr ||
        !pid_value->get_u64(pid) || pid > 0xffffffffULL) {
      continue;
    }
    LaunchedAgent launched{*launch, static_cast<uint32_t>(pid), "", integer_of(row, "started_at"), "", ""};
    // A process without a session id is still the launch's earliest agent: it is passed over.
    if (auto it = scan.status.find(launched.pid); it != scan.status.end()) {
      launched.session_id = it->second.session_id;
      launched.config = it->second.config;
      launched.folder = it->second.cwd;
    }
    agents.push_back(std::move(launched));
  }
  (void)correct_launch_sessions(data_folder, std::move(agents), now, machine_boot_time());
}

// The modification time of a dispatched launch's log, "launches/logs/<id>.log".
std::optional<int64_t> launch_log_written_at(const fs::path& data_folder, const json::Value& record) {
  const std::string* launch = text_of(record, "launch_id");
  if (launch == nullptr || !valid_short_id(*launch)) return std::nullopt;
  auto facts = platform::file_status((data_folder / "launches" / "logs" / (*launch + ".log")).string());
  if (!facts.ok() || facts->modified_ns < 0) return std::nullopt;
  return facts->modified_ns / 1'000'000'000;
}

void annotate_launch(const fs::path& data_folder, json::Value& record, const Clock& clock) {
  if (!record.is_object()) return;
  const json::Value* dispatch = record.find("dispatch");
  const bool dispatched = dispatch != nullptr && dispatch->is_object();
  const bool remote = dispatched && present(*dispatch, "target");
  if (dispatched) {
    if (auto written = launch_log_written_at(data_folder, record)) {
      json::put_member(record, "log_written_at", json::Value::signed_integer(*written));
    }
  }
  if (present(record, "ended") || remote) return;
  const std::optional<fs::path> home = read_launch_session_json(data_folder, record);
  if (!home) return;
  auto pid = read_session_pid(*home, clock);
  if (!pid.ok() || pid->has_value()) json::put_member(record, "home_running", json::Value::boolean(true));
}

struct CachedList {
  std::string data_folder;
  int64_t built_at = 0;
  uint64_t generation = 0;
  SessionList list;
};

Guarded<std::optional<CachedList>>& last_list() {
  static Guarded<std::optional<CachedList>> slot;
  return slot;
}

std::optional<std::pair<int64_t, SessionList>> cached_list(const fs::path& data_folder, int64_t now,
                                                           int64_t max_age_secs) {
  auto slot = last_list().lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  const CachedList& cached = **slot;
  if (cached.generation != session_cache_generation() || !paths_equal(cached.data_folder, data_folder.string()) ||
      now < cached.built_at || now - cached.built_at >= max_age_secs) {
    return std::nullopt;
  }
  return std::make_pair(cached.built_at, cached.list);
}

}  // namespace

std::optional<std::string_view> agent_of_program(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "claude" || name == "claude.exe") return "claude-code";
  if (path.find("/claude/versions/") != std::string_view::npos ||
      path.find("/@anthropic-ai/claude-code/") != std::string_view::npos) {
    return "claude-code";
  }
  if (name == "codex") return "codex";
  return std::nullopt;
}

bool view_degraded(const json::Value& view) {
  const json::Value* degraded = view.is_object() ? view.find("degraded") : nullptr;
  return degraded != nullptr && degraded->is_array() && !degraded->items().empty();
}

std::pair<json::Value, std::vector<std::pair<std::string, uint32_t>>> machine_sessions_view(
    const fs::path& data_folder, int64_t now) {
  MachineScan scan = scan_machine(data_folder, now, system_clock());
  return {std::move(scan.view), std::move(scan.processes)};
}

Mutex& session_list_build_lock() {
  static Mutex lock;
  return lock;
}

SessionList list_nested_sessions(const fs::path& data_folder, int64_t now, const Clock& clock) {
  const uint64_t generation = session_cache_generation();
  MachineScan scan = scan_machine(data_folder, now, clock);
  if (!view_degraded(scan.view)) correct_sessions(data_folder, scan, now);
  SessionList list;
  list.launches = launch_records_since(data_folder, now - kRecentSecs, clock);
  for (json::Value& record : list.launches) annotate_launch(data_folder, record, clock);
  list.view = std::move(scan.view);
  list.processes = std::move(scan.processes);
  auto slot = last_list().lock();
  if (!slot.poisoned()) *slot = CachedList{data_folder.string(), now, generation, list};
  return list;
}

LaunchLinks launch_links_of(const SessionList& list) {
  LaunchLinks links;
  links.complete = !view_degraded(list.view);
  const json::Value* sessions = list.view.is_object() ? list.view.find("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return links;
  std::set<std::string> live;
  for (const json::Value& row : sessions->items()) {
    if (const std::string* launch = text_of(row, "launch_id")) live.insert(*launch);
  }
  std::map<std::string, uint64_t> children;
  for (const json::Value& record : list.launches) {
    const std::string* launch = text_of(record, "launch_id");
    if (launch == nullptr || !live.contains(*launch)) continue;
    const json::Value* by = record.find("launched_by");
    const std::string* caller = by != nullptr ? text_of(*by, "caller_launch_id") : nullptr;
    if (caller == nullptr && by != nullptr) caller = text_of(*by, "parent");
    if (caller != nullptr && *caller != *launch) ++children[*caller];
  }
  if (children.empty()) return links;
  for (const json::Value& row : sessions->items()) {
    const std::string* launch = text_of(row, "launch_id");
    const json::Value* pid = row.is_object() ? row.find("pid") : nullptr;
    uint64_t number = 0;
    if (launch == nullptr || pid == nullptr || !pid->get_u64(number) || number > 0xffffffffULL) continue;
    if (auto count = children.find(*launch); count != children.end()) {
      links.children[static_cast<uint32_t>(number)] = count->second;
    }
  }
  return links;
}

LaunchLinks session_launch_links(const fs::path& data_folder, int64_t now, const Clock& clock) {
  return launch_links_of(session_list_cached(data_folder, now, 15, clock).second);
}

std::pair<int64_t, SessionList> session_list_cached(const fs::path& data_folder, int64_t now, int64_t max_age_secs,
                                                    const Clock& clock) {
  if (auto hit = cached_list(data_folder, now, max_age_secs)) return std::move(*hit);
  MutexLock build(session_list_build_lock());
  if (auto hit = cached_list(data_folder, now, max_age_secs)) return std::move(*hit);
  return {now, list_nested_sessions(data_folder, now, clock)};
}

}  // namespace lanternwick
