#include "runtime/sessions/session_watch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "base/json/json_members.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/saturating.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/processes.h"
#include "core/sessions/acted_on_sessions.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_markers.h"
#include "platform/process_facts.h"
#include "platform/process_table.h"
#include "platform/user_folders.h"
#include "runtime/sessions/agent_sessions.h"
#include "runtime/sessions/launch_end.h"
#include "runtime/sessions/live_sessions.h"
#include "runtime/sessions/session_homes.h"
#include "runtime/sessions/session_caches.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {
namespace {

using json::text_of;
using json::integer_of;
using json::present;

constexpr char kWatchFile[] = "session-watch.json";
// The file holds what one tick found and is rewritten whole from it, so it is read whole: a cap
// would turn a long list of findings into none, and every one would be news again.
constexpr uint64_t kWatchFileLimit = UINT64_MAX;
constexpr int64_t kGoneAfterSecs = 600;
constexpr int64_t kStuckMinutes = 30;
constexpr int64_t kRecentSecs = 86400;

// Objects as ordered maps: members in ascending byte order of their keys.
json::Value sorted(json::Value::Members members) {
  std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr ? *value : json::Value();
}

json::Value surface_of(const json::Value& record) {
  const json::Value* by = record.find("launched_by");
  const std::string* surface = by != nullptr ? text_of(*by, "surface") : nullptr;
  return json::Value::string(surface != nullptr ? *surface : "unknown");
}

}  // namespace

std::string finding_identity(const json::Value& finding) {
  const std::string* kind = text_of(finding, "kind");
  std::string identity = (kind != nullptr ? *kind : "") + ":";
  if (const std::string* launch = text_of(finding, "launch_id")) {
    identity += *launch;
  } else if (const std::string* session = text_of(finding, "session_id")) {
    identity += *session;
  }
  return identity;
}

json::Value launch_task_json(const json::Value& record) {
  const json::Value* dispatch = record.is_object() ? record.find("dispatch") : nullptr;
  auto dispatch_text = [&](std::string_view key) -> const std::string* {
    return dispatch != nullptr && dispatch->is_object() ? text_of(*dispatch, key) : nullptr;
  };
  const std::string* workflow = dispatch_text("workflow");
  if (workflow == nullptr) workflow = text_of(record, "continues");
  const std::string* request = dispatch_text("request");
  const std::string* project = dispatch_text("project");
  auto text_or_null = [](const std::string* text) { return text != nullptr ? json::Value::string(*text) : json::Value(); };
  return sorted({{"project", text_or_null(project)}, {"request", text_or_null(request)},
                 {"workflow", text_or_null(workflow)}});
}

std::vector<json::Value> compute_watch_findings(const json::Value& live_sessions, const std::vector<json::Value>& launches,
                                                const std::vector<std::pair<std::string, uint32_t>>& processes,
                                                int64_t now, bool not_degraded) {
  std::vector<json::Value> findings;
  const json::Value::Items no_sessions;
  const json::Value::Items& sessions = live_sessions.is_array() ? live_sessions.items() : no_sessions;
  // Duplicates, by session id.
  std::map<std::string, std::vector<uint32_t>> by_session;
  for (const auto& [session, pid] : processes) by_session[session].push_back(pid);
  for (auto& [session, pids] : by_session) {
    if (pids.size() < 2) continue;
    std::sort(pids.begin(), pids.end());
    json::Value folder;
    for (const json::Value& live : sessions) {
      uint64_t pid = 0;
      const json::Value* value = live.is_object() ? live.find("pid") : nullptr;
      if (value != nullptr && value->is_integer() && value->get_u64(pid) && pid == pids.front()) {
        folder = member_or_null(live, "folder");
        break;
      }
    }
    json::Value::Items numbers;
    for (uint32_t pid : pids) numbers.push_back(json::Value::unsigned_integer(pid));
    findings.push_back(sorted({{"folder", folder},
                               {"kind", json::Value::string("duplicate")},
                               {"pids", json::Value::array(std::move(numbers))},
                               {"session_id", json::Value::string(session)}}));
  }
  // The live session of each launch id; the last one counts.
  std::map<std::string, const json::Value*> live_by_launch;
  for (const json::Value& live : sessions) {
    if (const std::string* launch = text_of(live, "launch_id")) live_by_launch[*launch] = &live;
  }
  for (const json::Value& record : launches) {
    const std::string* launch = text_of(record, "launch_id");
    if (launch == nullptr) continue;
    const int64_t launched = integer_of(record, "launched_at").value_or(now);
    const json::Value* dispatch = record.find("dispatch");
    const bool dispatched = dispatch != nullptr && dispatch->is_object();
    auto live = live_by_launch.find(*launch);
    if (live != live_by_launch.end()) {
      if (!dispatched) continue;
      int64_t quiet = integer_of(*live->second, "quiet_minutes").value_or(0);
      if (auto log_at = integer_of(record, "log_written_at")) {
        quiet = std::min(quiet, std::max<int64_t>(0, saturating_sub(now, *log_at)) / 60);
      }
      if (quiet < kStuckMinutes) continue;
      findings.push_back(sorted({{"dispatch", json::Value::boolean(true)},
                                 {"folder", member_or_null(record, "working_directory")},
                                 {"kind", json::Value::string("stuck")},
                                 {"launch_id", json::Value::string(*launch)},
                                 {"pids", json::Value::array({member_or_null(*live->second, "pid")})},
                                 {"quiet_minutes", json::Value::signed_integer(quiet)},
                                 {"task", launch_task_json(record)}}));
      continue;
    }
    const json::Value* home_running = record.find("home_running");
    if (!not_degraded || (dispatched && present(*dispatch, "target")) ||
        (home_running != nullptr && home_running->is_bool() && home_running->as_bool()) ||
        saturating_sub(now, launched) < kGoneAfterSecs || present(record, "ended")) {
      continue;
    }
    findings.push_back(sorted({{"dispatch", json::Value::boolean(dispatched)},
                               {"folder", member_or_null(record, "working_directory")},
                               {"kind", json::Value::string("gone")},
                               {"last_turn_at", member_or_null(record, "last_turn_at")},
                               {"launch_id", json::Value::string(*launch)},
                               {"launched_at", json::Value::signed_integer(launched)},
                               {"provider", member_or_null(record, "provider")},
                               {"session_id", member_or_null(record, "provider_session_id")},
                               {"since", json::Value::signed_integer(integer_of(record, "last_turn_at").value_or(launched))},
                               {"surface", surface_of(record)},
                               {"task", launch_task_json(record)}}));
  }
  return findings;
}

std::optional<std::string> launch_parent(const json::Value& record) {
  const json::Value* by = record.is_object() ? record.find("launched_by") : nullptr;
  if (const std::string* parent = by != nullptr ? text_of(*by, "parent") : nullptr) return *parent;
  const json::Value* from = record.is_object() ? record.find("continued_from") : nullptr;
  if (from != nullptr && from->is_array() && !from->items().empty() && from->items().back().is_string()) {
    return from->items().back().as_string();
  }
  return std::nullopt;
}

json::Value run_session_watch(const SessionList& list, int64_t now) {
  const json::Value::Items no_sessions;
  const json::Value* view_sessions = list.view.is_object() ? list.view.find("sessions") : nullptr;
  const json::Value::Items& sessions =
      view_sessions != nullptr && view_sessions->is_array() ? view_sessions->items() : no_sessions;
  std::map<std::string, const json::Value*> records;
  for (const json::Value& record : list.launches) {
    if (const std::string* launch = text_of(record, "launch_id")) records[*launch] = &record;
  }
  std::map<uint32_t, std::string> session_of_pid;
  for (const auto& pair : list.processes) session_of_pid[pair.second] = pair.first;
  auto parent_json = [](const json::Value& record) {
    std::optional<std::string> parent = launch_parent(record);
    return parent ? json::Value::string(*parent) : json::Value();
  };

  json::Value::Items live;
  std::set<std::string> live_launches;
  std::map<std::string, uint64_t> by_pool;
  std::map<std::string, uint64_t> by_surface;
  uint64_t quiet = 0;
  uint64_t managed = 0;
  for (const json::Value& session : sessions) {
    const std::string* launch = text_of(session, "launch_id");
    if (launch != nullptr) live_launches.insert(*launch);
    auto found = launch != nullptr ? records.find(*launch) : records.end();
    const json::Value* record = found != records.end() ? found->second : nullptr;
    uint64_t pid = 0;
    const json::Value* pid_value = session.is_object() ? session.find("pid") : nullptr;
    if (pid_value == nullptr || !pid_value->get_u64(pid)) pid = 0;
    auto session_id = session_of_pid.find(static_cast<uint32_t>(pid));
    const json::Value pool = record != nullptr ? member_or_null(*record, "pool") : json::Value();
    const json::Value surface = record != nullptr ? surface_of(*record) : json::Value();
    ++by_pool[pool.is_string() ? pool.as_string() : "unmanaged"];
    ++by_surface[surface.is_string() ? surface.as_string() : "unmanaged"];
    const json::Value* quiet_value = session.is_object() ? session.find("quiet") : nullptr;
    const json::Value* managed_value = session.is_object() ? session.find("managed") : nullptr;
    quiet += quiet_value != nullptr && quiet_value->is_bool() && quiet_value->as_bool() ? 1 : 0;
    managed += managed_value != nullptr && managed_value->is_bool() && managed_value->as_bool() ? 1 : 0;
    live.push_back(sorted(
        {{"account_id", record != nullptr ? member_or_null(*record, "account_id") : json::Value()},
         {"agent", member_or_null(session, "agent")},
         {"folder", member_or_null(session, "folder")},
         {"launch_id", member_or_null(session, "launch_id")},
         {"managed", member_or_null(session, "managed")},
         {"parent", record != nullptr ? parent_json(*record) : json::Value()},
         {"pid", member_or_null(session, "pid")},
         {"pool", pool},
         {"quiet", member_or_null(session, "quiet")},
         {"quiet_minutes", member_or_null(session, "quiet_minutes")},
         {"session_id", session_id != session_of_pid.end() ? json::Value::string(session_id->second) : json::Value()},
         {"started_at", member_or_null(session, "started_at")},
         {"surface", surface},
         {"task", record != nullptr ? launch_task_json(*record) : json::Value()}}));
  }

  std::vector<std::pair<int64_t, json::Value>> items;
  for (const json::Value& record : list.launches) {
    const std::optional<int64_t> launched = integer_of(record, "launched_at");
    if (!launched || *launched < now - kRecentSecs) continue;  // a launch in the future passes
    const std::string* launch = text_of(record, "launch_id");
    const std::string state = launch != nullptr && live_launches.contains(*launch) ? "running"
                              : present(record, "ended")                          ? "ended"
                                                                                  : "gone";
    items.emplace_back(*launched, sorted({{"account_id", member_or_null(record, "account_id")},
                                          {"ended", member_or_null(record, "ended")},
                                          {"folder", member_or_null(record, "working_directory")},
                                          {"launch_id", json::Value::string(launch != nullptr ? *launch : "")},
                                          {"launched_at", member_or_null(record, "launched_at")},
                                          {"parent", parent_json(record)},
                                          {"pool", member_or_null(record, "pool")},
                                          {"provider", member_or_null(record, "provider")},
                                          {"session_id", member_or_null(record, "provider_session_id")},
                                          {"state", json::Value::string(state)},
                                          {"surface", surface_of(record)},
                                          {"task", launch_task_json(record)}}));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Value::Items launches;
  for (auto& item : items) launches.push_back(std::move(item.second));

  auto tally = [](const std::map<std::string, uint64_t>& counts) {
    json::Value::Members members;
    for (const auto& count : counts) members.push_back({count.first, json::Value::unsigned_integer(count.second)});
    return json::Value::object(std::move(members));
  };
  const uint64_t live_count = sessions.size();
  json::Value counts = sorted({{"by_pool", tally(by_pool)},
                               {"by_surface", tally(by_surface)},
                               {"live", json::Value::unsigned_integer(live_count)},
                               {"managed", json::Value::unsigned_integer(managed)},
                               {"quiet", json::Value::unsigned_integer(quiet)},
                               {"working", json::Value::unsigned_integer(live_count - std::min(quiet, live_count))}});
  const json::Value sessions_array = json::Value::array(sessions);
  return sorted({{"counts", std::move(counts)},
                 {"degraded", member_or_null(list.view, "degraded")},
                 {"findings", json::Value::array(compute_watch_findings(sessions_array, list.launches, list.processes,
                                                                        now, !view_degraded(list.view)))},
                 {"launches", json::Value::array(std::move(launches))},
                 {"live", json::Value::array(std::move(live))},
                 {"observed_at", member_or_null(list.view, "observed_at")}});
}

Mutex& session_watch_lock() {
  static Mutex lock;
  return lock;
}

std::vector<json::Value> session_watch_file(const std::filesystem::path& data_folder) {
  // Through the private read: no link followed, no pipe waited on.
  auto text = read_private_file((data_folder / kWatchFile).string(), kWatchFileLimit);
  if (!text.ok()) return {};
  auto value = json::read_strict(*text);
  const json::Value* findings = value.ok() && value->is_object() ? value->find("findings") : nullptr;
  if (findings == nullptr || !findings->is_array()) return {};
  return findings->items();
}

namespace {

// REQUIRES: `session_watch_lock()` held.
void record_findings(const std::filesystem::path& data_folder, int64_t now, std::vector<json::Value> findings) {
  const std::vector<json::Value> previous = session_watch_file(data_folder);
  std::set<std::string> known;
  for (const json::Value& finding : previous) known.insert(finding_identity(finding));
  for (json::Value& finding : findings) {
    if (!finding.is_object()) continue;
    const std::string identity = finding_identity(finding);
    int64_t first_seen = now;
    for (const json::Value& earlier : previous) {
      if (finding_identity(earlier) != identity) continue;
      if (auto at = integer_of(earlier, "first_seen")) first_seen = *at;
      break;
    }
    json::put_member(finding, "first_seen", json::Value::signed_integer(first_seen));
    std::sort(finding.members().begin(), finding.members().end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    if (!known.contains(identity)) {
      const std::string* kind = text_of(finding, "kind");
      const std::string word = kind != nullptr && (*kind == "stuck" || *kind == "duplicate") ? *kind : "gone";
      log_event("session_watch", {{"kind", word}});
    }
  }
  if (findings.empty() && previous.empty()) return;
  // Compared as written: a number read back is unsigned where the tick's own is signed.
  if (json::write_value(json::Value::array(findings)) == json::write_value(json::Value::array(previous))) return;
  const json::Value document =
      json::Value::object({{"at", json::Value::signed_integer(now)}, {"findings", json::Value::array(std::move(findings))}});
  (void)write_private_file((data_folder / kWatchFile).string(), json::write_value(document));
}

bool plain_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_true(const json::Value& object, std::string_view key) {
  const json::Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool is_kind(const json::Value& finding, std::string_view kind) {
  const std::string* of = text_of(finding, "kind");
  return of != nullptr && *of == kind;
}

// A Claude Code provider, or none named.
bool claude_or_unnamed(const json::Value& finding) {
  const json::Value* provider = finding.find("provider");
  return provider == nullptr || provider->is_null() || (provider->is_string() && provider->as_string() == "claude");
}

// The session's transcript and the last bytes of it, when its home is known.
struct TranscriptLook {
  std::filesystem::path path;
  std::string tail;
};
std::optional<TranscriptLook> transcript_tail(const std::filesystem::path& data_folder, const std::string& session,
                                              int64_t now, uint64_t bytes, const Clock& clock) {
  if (!plain_session_id(session)) return std::nullopt;
  const std::optional<SessionHome> home = session_transcript_home(data_folder, session, now, clock);
  if (!home) return std::nullopt;
  const std::optional<std::filesystem::path> path = agent_transcript_path(home->home, home->folder, session);
  if (!path) return std::nullopt;
  return TranscriptLook{*path, read_file_tail(path->string(), bytes)};
}

// Gone sessions whose last turn ended normally simply finished: their launch is closed as exited
// and they are no finding.
void drop_finished_sessions(const std::filesystem::path& data_folder, int64_t now, std::vector<json::Value>& findings,
                            const Clock& clock) {
  std::set<std::string> finished;
  for (const json::Value& finding : findings) {
    const std::string* launch = text_of(finding, "launch_id");
    const std::string* session = text_of(finding, "session_id");
    if (!is_kind(finding, "gone") || is_true(finding, "dispatch") || launch == nullptr || session == nullptr ||
        !claude_or_unnamed(finding)) {
      continue;
    }
    const std::optional<TranscriptLook> look = transcript_tail(data_folder, *session, now, 262144, clock);
    if (!look || !last_turn_ended(look->tail)) continue;
    (void)mark_launch_ended(data_folder, *launch, "exited", now, std::nullopt);
    log_event("launch_finished", {{"outcome", "end_turn"}});
    finished.insert(*launch);
  }
  std::erase_if(findings, [&](const json::Value& finding) {
    const std::string* launch = text_of(finding, "launch_id");
    return launch != nullptr && finished.contains(*launch);
  });
}

std::optional<int64_t> modified_secs(const std::filesystem::path& path) {
  auto status = platform::link_status(path.string());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  const int64_t ns = status->modified_ns;
  return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
}

// Gone sessions cut off in the middle of a turn are "continuable" and get one continue offer; an
// open offer is taken once its session runs again; offers go after seven days.
void keep_continue_offers(const std::filesystem::path& data_folder, int64_t now, std::vector<json::Value>& findings,
                          const std::set<std::string>& running, const Clock& clock) {
  auto offerable = [](const json::Value& f) {
    return is_kind(f, "gone") && !is_true(f, "dispatch") && text_of(f, "session_id") != nullptr;
  };
  const bool any_gone = std::any_of(findings.begin(), findings.end(), offerable);
  std::error_code missing;
  if (!any_gone && !std::filesystem::exists(data_folder / "continue-offers.json", missing)) return;
  const std::map<std::string, json::Value> read = read_continue_offers(data_folder);
  std::map<std::string, json::Value> offers = read;
  std::map<std::string, int64_t> outcomes;
  if (any_gone) {
    outcomes = last_outcome_for_session(read_resumable_log(data_folder, now - kRecentSecs), read_duty_log(data_folder),
                                        now - kRecentSecs);
  }
  for (json::Value& finding : findings) {
    if (!offerable(finding)) continue;
    const std::string session = *text_of(finding, "session_id");
    if (const std::string* provider = text_of(finding, "provider"); provider != nullptr && *provider != "claude") continue;
    const std::optional<int64_t> launched = integer_of(finding, "launched_at");
    if (auto outcome = outcomes.find(session); outcome != outcomes.end() && (!launched || outcome->second >= *launched)) {
      continue;  // resumed or handled already
    }
    constexpr std::array<std::string_view, 3> kFolderKeys = {"folder", "cwd", "working_directory"};
    if (std::any_of(kFolderKeys.begin(), kFolderKeys.end(), [&](std::string_view key) {
          const std::string* folder = text_of(finding, key);
          return folder != nullptr && is_protected_folder(*folder);
        })) {
      continue;
    }
    auto offer = offers.find(session);
    const bool has_offer = offer != offers.end();
    const bool taken = has_offer && offer->second.is_object() && present(offer->second, "taken_at");
    if (taken) continue;
    if (running.contains(session)) {
      if (has_offer && offer->second.is_object()) json::put_member(offer->second, "taken_at", json::Value::signed_integer(now));
      continue;
    }
    // The last turn, else the launch, else now; a whole number beyond 64 signed bits counts as now.
    auto whole_time = [&](std::string_view key) -> std::optional<int64_t> {
      const json::Value* value = finding.find(key);
      if (value == nullptr || !value->is_integer()) return std::nullopt;
      return integer_of(finding, key).value_or(now);
    };
    const int64_t reference = whole_time("last_turn_at").value_or(whole_time("launched_at").value_or(now));
    const std::optional<TranscriptLook> look = transcript_tail(data_folder, session, now, 262144, clock);
    if (!look) continue;
    const std::optional<int64_t> written = modified_secs(look->path);
    const std::string_view exit_tail =
        std::string_view(look->tail).substr(look->tail.size() > 16384 ? look->tail.size() - 16384 : 0);
    if (!written || reference > *written - 31 || transcript_says_exit(exit_tail) || last_turn_ended(look->tail)) {
      continue;
    }
    json::put_member(finding, "continuable", json::Value::boolean(true));
    if (!has_offer) {
      const std::string* launch = text_of(finding, "launch_id");
      offers[session] = sorted({{"launch_id", launch != nullptr ? json::Value::string(*launch) : json::Value()},
                                {"offered_at", json::Value::signed_integer(now)},
                                {"taken_at", json::Value()}});
    }
  }
  std::erase_if(offers, [&](const auto& entry) {
    if (!entry.second.is_object()) return true;
    std::optional<int64_t> at = integer_of(entry.second, "offered_at");
    const json::Value* offered = entry.second.find("offered_at");
    if (offered == nullptr || !offered->is_integer()) at = integer_of(entry.second, "taken_at");
    return !at || saturating_sub(now, *at) >= 604800;
  });
  if (offers != read) write_continue_offers(data_folder, offers);
}

}  // namespace

void settle_and_record_findings(const std::filesystem::path& data_folder, int64_t now,
                                std::vector<json::Value> findings, const std::set<std::string>& running,
                                const Clock& clock) {
  MutexLock hold(session_watch_lock());
  drop_finished_sessions(data_folder, now, findings, clock);
  keep_continue_offers(data_folder, now, findings, running, clock);
  record_findings(data_folder, now, std::move(findings));
}

void mark_session_taken(const std::filesystem::path& data_folder, std::string_view session_id, int64_t at) {
  MutexLock hold(session_watch_lock());
  std::map<std::string, json::Value> offers = read_continue_offers(data_folder);
  if (auto offer = offers.find(std::string(session_id)); offer != offers.end() && offer->second.is_object()) {
    const json::Value* taken = offer->second.find("taken_at");
    if (taken == nullptr || taken->is_null()) {
      json::put_member(offer->second, "taken_at", json::Value::signed_integer(at));
      write_continue_offers(data_folder, offers);
    }
  }
  // The whole document, as a private file like every other reader of it sees it.
  auto text = read_private_file((data_folder / kWatchFile).string(), kWatchFileLimit);
  auto document = text.ok() ? json::read_strict(*text) : Result<json::Value>(Error{"unreadable"});
  if (!document.ok() || !document->is_object()) return;
  json::Value* findings = json::find_member(*document, "findings");
  if (findings == nullptr || !findings->is_array()) return;
  bool changed = false;
  for (json::Value& finding : findings->items()) {
    const std::string* session = text_of(finding, "session_id");
    json::Value* continuable = json::find_member(finding, "continuable");
    if (session == nullptr || *session != session_id || continuable == nullptr || !continuable->is_bool() ||
        !continuable->as_bool()) {
      continue;
    }
    *continuable = json::Value::boolean(false);
    changed = true;
  }
  if (changed) (void)write_private_file((data_folder / kWatchFile).string(), json::write_value(*document));
}

void drop_watch_findings(const std::filesystem::path& data_folder, std::string_view identity) {
  MutexLock hold(session_watch_lock());
  auto text = read_private_file((data_folder / kWatchFile).string(), kWatchFileLimit);
  auto document = text.ok() ? json::read_strict(*text) : Result<json::Value>(Error{"unreadable"});
  if (!document.ok() || !document->is_object()) return;
  json::Value* findings = json::find_member(*document, "findings");
  if (findings == nullptr || !findings->is_array()) return;
  const size_t before = findings->items().size();
  std::erase_if(findings->items(), [&](const json::Value& finding) { return finding_identity(finding) == identity; });
  if (findings->items().size() != before) {
    (void)write_private_file((data_folder / kWatchFile).string(), json::write_value(*document));
  }
}

}  // namespace lanternwick
