#include "runtime/sessions/session_list.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/json/json_members.h"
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
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/launch_session_correction.h"

namespace lanternwick {
namespace {

using json::text_of;
using json::integer_of;
using json::present;

namespace fs = std::filesystem;

constexpr int64_t kRecentSecs = 86400;

// Moves each launch record to the session id its agent runs now.
void correct_sessions(const fs::path& data_folder, const json::Value& view,
                      const std::vector<LiveClaudeSession>& live, int64_t now) {
  if (live.empty()) return;
  std::map<uint32_t, const std::string*> by_pid;  // the session id of a pid's last file counting
  for (const LiveClaudeSession& session : live) by_pid[session.pid] = &session.session_id;
  std::vector<LaunchedAgent> agents;
  for (const json::Value& row : view.find("sessions")->items()) {
    const std::string* launch = text_of(row, "launch_id");
    const std::string* agent = text_of(row, "agent");
    const json::Value* pid_value = row.find("pid");
    uint64_t pid = 0;
    if (launch == nullptr || agent == nullptr || *agent != "claude-code" || pid_value == nullptr ||
        !pid_value->get_u64(pid) || pid > 0xffffffffULL) {
      continue;
    }
    LaunchedAgent launched{*launch, static_cast<uint32_t>(pid), "", integer_of(row, "started_at")};
    // A process without a session id is still the launch's earliest agent: it is passed over.
    if (auto it = by_pid.find(launched.pid); it != by_pid.end()) launched.session_id = *it->second;
    agents.push_back(std::move(launched));
  }
  // The status files' folders are read once, when the first record is to be corrected.
  std::optional<std::map<uint32_t, AgentFolders>> folders;
  const AgentFoldersOf folders_of = [&](uint32_t pid) -> std::optional<AgentFolders> {
    if (!folders) folders = agent_session_folders(data_folder);
    auto it = folders->find(pid);
    return it != folders->end() ? std::optional<AgentFolders>(it->second) : std::nullopt;
  };
  (void)correct_launch_sessions(data_folder, std::move(agents), now, machine_boot_time(), folders_of);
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

Mutex& session_list_build_lock() {
  static Mutex lock;
  return lock;
}

SessionList list_nested_sessions(const fs::path& data_folder, int64_t now, const Clock& clock) {
  const uint64_t generation = session_cache_generation();
  auto [view, live] = machine_sessions_view(data_folder, now, clock);
  if (!view_degraded(view)) correct_sessions(data_folder, view, live, now);
  SessionList list;
  list.launches = launch_records_since(data_folder, now - kRecentSecs, clock);
  for (json::Value& record : list.launches) annotate_launch(data_folder, record, clock);
  list.view = std::move(view);
  for (const LiveClaudeSession& session : live) list.processes.emplace_back(session.session_id, session.pid);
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

std::optional<std::pair<int64_t, json::Value>> last_listed_sessions(const fs::path& data_folder) {
  auto slot = last_list().lock();
  if (slot.poisoned() || !slot->has_value() || !paths_equal((*slot)->data_folder, data_folder.string())) {
    return std::nullopt;
  }
  const json::Value& view = (*slot)->list.view;
  const json::Value* sessions = view.is_object() ? view.find("sessions") : nullptr;
  return std::make_pair((*slot)->built_at, sessions != nullptr ? *sessions : json::Value::array());
}

std::optional<std::pair<int64_t, SessionList>> cached_session_list(const fs::path& data_folder, int64_t now,
                                                                   int64_t max_age_secs) {
  return cached_list(data_folder, now, max_age_secs);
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
