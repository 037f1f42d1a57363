#include "runtime/sessions/parking.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "base/text.h"
#include "core/balancing/balancing_settings.h"
#include "core/balancing/group_lists.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/program_lookup.h"
#include "core/records/snapshot.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/capacity_refusal.h"
#include "core/sessions/limit_waits.h"
#include "core/sessions/process_listing.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/session_host_start.h"
#include "core/sessions/session_journals.h"
#include "core/sessions/session_monitors.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "runtime/sessions/capacity_status.h"
#include "runtime/sessions/machine_sessions.h"
#include "runtime/sessions/protected_registry.h"
#include "runtime/sessions/resume_session.h"
#include "runtime/sessions/session_end.h"
#include "runtime/sessions/session_list.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {
namespace {

using json::integer_of;
using json::text_of;

constexpr int64_t kParkedLifeSecs = 604'800;
constexpr int64_t kBoardWakeGapSecs = 600;
constexpr size_t kParkedPerPass = 3;
constexpr uint64_t kStoreReadLimit = uint64_t{64} << 20;

json::Value text(std::string s) { return json::Value::string(std::move(s)); }
json::Value integer(int64_t n) { return json::Value::signed_integer(n); }

// The snapshot of the store file's text: the "snapshot" member of an object (its other members
// skipped, so a file of an older or newer build still reads) or the one item of an array.
Result<Snapshot> store_snapshot(std::string_view bytes) {
  auto root = json::read_strict(bytes);
  if (!root.ok()) return root.error();
  if (root->is_object()) {
    if (root->count("snapshot") != 1) return Error{"the store file has no single snapshot"};
    return read_snapshot(*root->find("snapshot"));
  }
  if (root->is_array() && root->items().size() == 1) return read_snapshot(root->items()[0]);
  return Error{"the store file holds no snapshot"};
}

// The folders of the groups that balancing places in a layer; none when the store file or the
// balancing settings cannot be read.
std::optional<std::vector<std::string>> layer_folders(const std::filesystem::path& data_folder) {
  Snapshot snapshot;
  const std::string store = (data_folder / "accounts.json").string();
  auto present = platform::link_status(store);
  if (present.ok()) {
    auto bytes = read_private_file(store, kStoreReadLimit);
    if (!bytes.ok()) return std::nullopt;
    auto parsed = store_snapshot(*bytes);
    if (!parsed.ok()) return std::nullopt;
    snapshot = std::move(*parsed);
  } else if (!present.error().not_found()) {
    return std::nullopt;
  }
  auto settings = load_balancing_settings(data_folder);
  if (!settings.ok()) return std::nullopt;
  (void)refresh_group_lists(*settings, snapshot);
  std::vector<std::string> folders;
  for (const Project& group : snapshot.projects) {
    if (group_layer(*settings, group.pool) == GroupLayer::none) continue;
    for (const std::string& folder : group.folders) {
      if (folder.starts_with('/')) folders.push_back(folder);
    }
  }
  return folders;
}

bool inside_any(const std::string& folder, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& outer) { return path_lies_under(folder, outer); });
}

std::optional<uint64_t> resident_kb(uint32_t pid) {
  auto status = platform::read_process_file(pid, "status", 16384);
  if (!status) return std::nullopt;
  const size_t at = status->find("\nVmRSS:");
  if (at != std::string::npos) {
    std::string_view line = std::string_view(*status).substr(at + 7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kb = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), kb).ec == std::errc()) return kb;
  }
  return std::nullopt;
}

// The resident memory of the process and every process below it, each counted once.
uint64_t tree_rss_kb(const ProcessTable& table, uint32_t root) {
  std::map<uint32_t, std::vector<uint32_t>> children;
  for (const auto& entry : table) children[entry.second.parent].push_back(entry.first);
  std::set<uint32_t> seen;
  std::vector<uint32_t> todo{root};
  uint64_t total = 0;
  while (!todo.empty()) {
    const uint32_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    total += resident_kb(pid).value_or(0);
    auto found = children.find(pid);
    if (found != children.end()) todo.insert(todo.end(), found->second.begin(), found->second.end());
  }
  return total;
}

struct Candidate {
  const AgentSessionRow* row;
  SessionMonitor monitor;
};

json::Value base_record(const Candidate& c, int64_t now) {
  const bool wakes = c.monitor.until && *c.monitor.until > now;
  return json::Value::object({
      {"session", text(c.row->session_id)},
      {"config", text(c.row->config)},
      {"folder", text(c.row->folder)},
      {"pid", json::Value::unsigned_integer(c.row->pid)},
      {"wake_at", wakes ? integer(*c.monitor.until) : json::Value()},
  });
}

json::Value with(json::Value record, std::initializer_list<json::Member> added) {
  for (const json::Member& m : added) json::put_member(record, m.key, m.value);
  return record;
}

const char* wake_message(const std::string& by) {
  if (by == "schedule") {
    return "Lanternwick parked this session while it was idle and woke it at the wake-up time it had set. Carry on "
           "from where you left off.";
  }
  if (by == "board") {
    return "Lanternwick parked this session while it was idle and woke it because its project has unread board "
           "messages. Read your board and carry on.";
  }
  return "Lanternwick parked this session while it was idle and woke it on request. Carry on from where you left off.";
}

// Each session's last line of the log, by session id.
std::map<std::string, json::Value> last_lines(const std::vector<json::Value>& log) {
  std::map<std::string, json::Value> last;
  for (const json::Value& line : log) {
    const std::string* session = line.is_object() ? text_of(line, "session") : nullptr;
    if (session != nullptr) last[*session] = line;
  }
  return last;
}

// A line's time may be any 64-bit number, so it is never subtracted.
bool recent(const json::Value& line, int64_t now, int64_t span) {
  const std::optional<int64_t> at = integer_of(line, "at");
  return at && *at > now - span;
}

bool names_folder(const json::Value& line, const std::string& folder) {
  const std::string* own = text_of(line, "folder");
  return own != nullptr && paths_equal(*own, folder);
}

}  // namespace

void keep_own_home_sessions(const std::filesystem::path& data_folder, std::vector<AgentSessionRow>& sessions,
                            bool own_sign_in_off) {
  if (!own_sign_in_off) return;
  std::erase_if(sessions, [&](const AgentSessionRow& row) { return !path_lies_under(row.config, data_folder.string()); });
}

Result<json::Value> find_parking_candidates(const std::filesystem::path& data_folder, int64_t now, bool dry_run,
                                            const ParkingWorld& world) {
  LW_ASSIGN_OR_RETURN(const ParkingSettings settings, load_parking_settings(data_folder));
  const int64_t idle_secs = int64_t{settings.idle_minutes} * 60;
  std::vector<AgentSessionRow> sessions = read_agent_session_registry(data_folder, *world.clock);
  const LaunchLinks links = session_launch_links(data_folder, now, *world.clock);
  keep_own_home_sessions(data_folder, sessions, own_sign_in_off(data_folder.string()));
  std::set<std::string> stopped = held_recovery_sessions(data_folder, now);
  for (const LimitWait& wait : load_limit_waits(data_folder)) stopped.insert(wait.session);
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), *world.clock);
  const std::optional<std::vector<std::string>> layers = layer_folders(data_folder);

  std::map<std::string, int64_t> left;
  json::Value::Items refused;
  std::vector<Candidate> candidates;
  for (const AgentSessionRow& row : sessions) {
    const SessionMonitor monitor = read_session_monitor(data_folder, row.session_id);
    // The transcript, its session folder and its subagents: a subagent writes its own files.
    const std::optional<int64_t> written = read_agent_session_dirs(row.config, row.folder, row.session_id);
    std::optional<uint64_t> children;
    if (links.complete) {
      auto found = links.children.find(row.pid);
      children = found == links.children.end() ? 0 : found->second;
    }
    const char* reason = nullptr;
    if (row.kind != "interactive" || row.host == "dashboards") {
      reason = "not_a_console";
    } else if (row.host != "other") {
      reason = "person";
    } else if (inside_any(row.folder, settings.protect_folders) || is_protected_folder(row.folder)) {
      reason = "protected";
    } else if (row.status != "idle") {
      reason = row.status == "waiting" ? "asks" : "working";
    } else if (now - row.status_since < idle_secs) {
      reason = "working";
    } else if (!written || now - *written < idle_secs) {
      reason = "written";
    } else if (!row.tree_read || row.commands != 0 || !children || *children != 0) {
      reason = "running";
    } else if (stopped.contains(row.session_id)) {
      reason = "limit_stop";
    } else if (monitor.hold_until && now < *monitor.hold_until) {
      reason = "held";
    } else if (monitor.crons != 0) {
      reason = "cron";
    } else if (monitor.until && now < *monitor.until && *monitor.until - now < idle_secs) {
      reason = "wakes_soon";
    } else if (!layers) {
      reason = "layers_unread";
    } else if (inside_any(row.folder, *layers)) {
      reason = "layer";
    } else if (auto match = match_protected_registry(registry, row.folder, row.session_id, row.pid)) {
      reason = *match == "registry-unmeasured" ? "registry_unmeasured" : "protected";
      refused.push_back(sorted_json({{"session", text(row.session_id)}, {"folder", text(row.folder)}, {"refused", text(*match)}}));
    } else if (has_protection_marker(row.pid)) {
      reason = "protected";
    } else if (git_write_in_progress(row.folder)) {
      reason = "git_write";
    }
    if (reason != nullptr) {
      ++left[reason];
    } else {
      candidates.push_back(Candidate{&row, monitor});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.row->status_since < b.row->status_since;
  });
  const size_t chosen = std::min(candidates.size(), kParkedPerPass);

  json::Value::Members left_members;
  for (const auto& entry : left) left_members.push_back({entry.first, json::Value::signed_integer(entry.second)});
  json::Value::Items parked;
  json::Value::Members report{{"dry_run", json::Value::boolean(dry_run)},
                              {"left", json::Value::object(std::move(left_members))}};

  if (dry_run) {
    const std::optional<ProcessTable> table = list_processes(*world.clock);
    json::Value::Items listed;
    uint64_t total = 0;
    for (const Candidate& c : candidates) {
      json::Value rss;
      if (table && table->contains(c.row->pid)) {
        const uint64_t kb = tree_rss_kb(*table, c.row->pid);
        total += kb;
        rss = json::Value::unsigned_integer(kb);
      }
      const int64_t idle = now - c.row->status_since;
      listed.push_back(sorted_json({{"session", text(c.row->session_id)},
                                    {"folder", text(c.row->folder)},
                                    {"pid", json::Value::unsigned_integer(c.row->pid)},
                                    {"idle_minutes", integer(idle < 1 ? 0 : idle / 60)},
                                    {"rss_kb", std::move(rss)}}));
    }
    for (size_t i = 0; i < chosen; ++i) {
      parked.push_back(sorted_json({{"session", text(candidates[i].row->session_id)},
                                    {"folder", text(candidates[i].row->folder)},
                                    {"pid", json::Value::unsigned_integer(candidates[i].row->pid)}}));
    }
    report.push_back({"candidates", json::Value::array(std::move(listed))});
    report.push_back({"candidates_rss_kb", table ? json::Value::unsigned_integer(total) : json::Value()});
  } else {
    if (!refused.empty()) {
      log_event("parking_refused", {{"protected", left.contains("protected") ? left["protected"] : 0},
                                    {"registry_unmeasured",
                                     left.contains("registry_unmeasured") ? left["registry_unmeasured"] : 0}});
    }
    for (size_t i = 0; i < chosen; ++i) {
      const Candidate& c = candidates[i];
      const json::Value base = base_record(c, now);
      parking_log_locked(data_folder, with(base, {{"at", integer(now)}, {"phase", text("intent")}}));
      append_resumable_log(data_folder, sorted_json({{"session", text(c.row->session_id)},
                                                     {"config", text(c.row->config)},
                                                     {"cwd", text(c.row->folder)},
                                                     {"reason", text("parked")},
                                                     {"at", integer(now)}}));
      // Without the start read with the pid a reused pid could not be told apart: nothing is sent.
      const bool gone = stop_process(static_cast<int32_t>(c.row->pid), c.row->start_ticks, world.pause);
      const char* outcome = gone ? "parked" : "still_running";
      parking_log_locked(data_folder,
                         with(base, {{"at", integer(std::max<int64_t>(world.clock->unix_now_secs(), 0))},
                                     {"outcome", text(outcome)}}));
      log_event("session_parked", {{"outcome", outcome}});
      parked.push_back(sorted_json({{"session", text(c.row->session_id)},
                                    {"folder", text(c.row->folder)},
                                    {"outcome", text(outcome)}}));
    }
  }
  report.push_back({"parked", json::Value::array(std::move(parked))});
  report.push_back({"refused", json::Value::array(std::move(refused))});
  return sorted_json(std::move(report));
}

std::vector<json::Value> list_parked_sessions(const std::filesystem::path& data_folder, int64_t now) {
  std::vector<json::Value> parked;
  for (auto& entry : last_lines(read_parking_log(data_folder))) {
    const std::string* outcome = text_of(entry.second, "outcome");
    if (outcome != nullptr && *outcome == "parked" && recent(entry.second, now, kParkedLifeSecs)) {
      parked.push_back(std::move(entry.second));
    }
  }
  return parked;
}

bool is_parked_in_folder(const std::string& folder, const json::Value& line) {
  if (!line.is_object()) return false;
  const std::string* outcome = text_of(line, "outcome");
  return outcome != nullptr && *outcome == "parked" && names_folder(line, folder);
}

Result<json::Value> wake_parked_session(const std::filesystem::path& data_folder, const std::string& session_id,
                                        const std::string& by, int64_t now, const Clock& clock) {
  std::optional<json::Value> line;
  for (json::Value& parked : list_parked_sessions(data_folder, now)) {
    if (*text_of(parked, "session") == session_id) line = std::move(parked);
  }
  if (!line) return Error{parking_message::kNoParked, "no_parked"};
  const std::string* given_folder = text_of(*line, "folder");
  const std::string folder = given_folder != nullptr ? *given_folder : std::string();

  // A protected folder's session wakes whatever the session limit; below the disk floor it only
  // warns. Any other wake holds an admission until it has started.
  std::optional<DiskFloorDecision> admission;
  const ProtectedRegistry registry = load_protected_registry(protected_registry_path(), clock);
  if (is_protected(registry, folder)) {
    const json::Value disk = disk_status(data_folder);
    const json::Value* low = disk.find("low");
    if (low != nullptr && low->is_bool() && low->as_bool()) log_event("disk_floor", {{"outcome", "warned"}});
    log_event("capacity_member", {{"outcome", "admitted"}});
  } else {
    admission = check_disk_floor(data_folder, false, std::nullopt, folder, folder, clock);
    if (const auto* refused = std::get_if<Refused>(&*admission)) return Error{capacity_refusal(refused->refusal), "refused"};
    if (const auto* disk = std::get_if<DiskRefused>(&*admission)) return Error{capacity_refusal(disk->detail), "disk_low"};
  }
  const std::optional<std::filesystem::path> tool = locate_cli_binary();
  if (!tool) return Error{parking_message::kNoTool, "no_tool"};

  ResumeOptions options;
  options.launched_by.surface = "recovery";
  options.launched_by.by = "parking";
  options.message = wake_message(by);
  options.in_place = true;
  options.hosted = true;
  LW_ASSIGN_OR_RETURN(const json::Value resumed, resume_session(data_folder, session_id, now, clock, options));
  const std::string* launch_id = text_of(resumed, "launch_id");
  const std::string* script = text_of(resumed, "script");
  if (launch_id == nullptr || script == nullptr) return Error{parking_message::kNotOpened, "not_opened"};
  LW_RETURN_IF_ERROR(spawn_session_host(data_folder, *launch_id, *script, *tool));

  parking_log_locked(data_folder, with(*line, {{"at", integer(now)},
                                               {"outcome", text("woken")},
                                               {"by", text(by)},
                                               {"launch_id", text(*launch_id)}}));
  log_event("session_woken", {{"by", by}});
  return sorted_json({{"woken", text(session_id)},
                      {"launch_id", text(*launch_id)},
                      {"folder", line->find("folder") != nullptr ? *line->find("folder") : json::Value()},
                      {"by", text(by)}});
}

BoardPick pick_board_session(const std::filesystem::path& data_folder, const std::string& folder, int64_t now) {
  const std::vector<json::Value> log = read_parking_log(data_folder);
  const json::Value* chosen = nullptr;
  std::optional<int64_t> chosen_at;
  const std::map<std::string, json::Value> last = last_lines(log);
  for (const auto& entry : last) {
    if (!is_parked_in_folder(folder, entry.second) || !recent(entry.second, now, kParkedLifeSecs)) continue;
    const int64_t at = *integer_of(entry.second, "at");
    if (!chosen_at || at >= *chosen_at) {
      chosen = &entry.second;
      chosen_at = at;
    }
  }
  if (chosen == nullptr) return std::monostate{};
  // A status entry counts only while its session's running process is the entry's own pid; when
  // two entries name one session, the later one holds it.
  const std::vector<LiveClaudeSession> live = live_claude_sessions(data_folder, scan_agent_processes());
  std::map<std::string, uint32_t> holders;
  for (const LiveClaudeSession& session : live) holders.insert_or_assign(session.session_id, session.pid);
  for (const LiveClaudeSession& session : live) {
    if (holders[session.session_id] == session.pid && !session.cwd.empty() && path_lies_under(session.cwd, folder)) {
      return BoardBusy{};
    }
  }
  for (const json::Value& line : log) {
    const std::string* outcome = line.is_object() ? text_of(line, "outcome") : nullptr;
    const std::string* by = line.is_object() ? text_of(line, "by") : nullptr;
    if (outcome != nullptr && *outcome == "woken" && by != nullptr && *by == "board" && names_folder(line, folder) &&
        recent(line, now, kBoardWakeGapSecs)) {
      return BoardBusy{};
    }
  }
  return *text_of(*chosen, "session");
}

BoardWake wake_sessions_for_board(const std::filesystem::path& data_folder, const std::string& folder,
                                  const Clock& clock) {
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  BoardPick pick = pick_board_session(data_folder, folder, now);
  if (std::holds_alternative<BoardBusy>(pick)) return BoardBusy{};
  const std::string* session = std::get_if<std::string>(&pick);
  if (session == nullptr) return std::monostate{};
  Result<json::Value> woken = wake_parked_session(data_folder, *session, "board", now, clock);
  if (!woken.ok()) return std::monostate{};
  return std::move(*woken);
}

std::optional<std::string> parked_session_in_folder(const std::filesystem::path& data_folder,
                                                    const std::string& folder, int64_t now) {
  const json::Value* chosen = nullptr;
  std::optional<int64_t> chosen_at;
  const std::vector<json::Value> parked = list_parked_sessions(data_folder, now);
  for (const json::Value& line : parked) {
    if (!names_folder(line, folder)) continue;
    const int64_t at = *integer_of(line, "at");
    if (!chosen_at || at >= *chosen_at) {
      chosen = &line;
      chosen_at = at;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return *text_of(*chosen, "session");
}

Result<json::Value> parking_report(const std::filesystem::path& data_folder, int64_t now) {
  LW_ASSIGN_OR_RETURN(const ParkingSettings settings, load_parking_settings(data_folder));
  json::Value disk = disk_status(data_folder);
  const json::Value* low_value = disk.is_object() ? disk.find("low") : nullptr;
  const bool low = low_value != nullptr && low_value->is_bool() && low_value->as_bool();
  json::Value::Items parked;
  for (json::Value& line : list_parked_sessions(data_folder, now)) {
    const std::optional<int64_t> wake_at = integer_of(line, "wake_at");
    if (low && wake_at && *wake_at <= now) json::put_member(line, "held", text("disk_low"));
    parked.push_back(std::move(line));
  }
  json::Value::Items folders;
  for (const std::string& folder : settings.protect_folders) folders.push_back(text(folder));
  return sorted_json({{"disk", std::move(disk)},
                      {"idle_minutes", json::Value::unsigned_integer(settings.idle_minutes)},
                      {"on", json::Value::boolean(settings.on)},
                      {"parked", json::Value::array(std::move(parked))},
                      {"protect_folders", json::Value::array(std::move(folders))}});
}

Result<json::Value> run_parking(const std::filesystem::path& data_folder, const ParkingRequest& request, int64_t now,
                                const ParkingWorld& world) {
  if (request.on || request.idle_minutes || request.protect_folders) {
    // A missing file gives the defaults; a damaged one is kept for the person, never written over.
    Result<ParkingSettings> loaded = load_parking_settings(data_folder);
    if (!loaded.ok()) return Error{parking_message::kUnreadableKept, loaded.code()};
    ParkingSettings settings = std::move(*loaded);
    if (request.on) settings.on = *request.on;
    if (request.idle_minutes) settings.idle_minutes = *request.idle_minutes;
    if (request.protect_folders) settings.protect_folders = *request.protect_folders;
    LW_RETURN_IF_ERROR(save_parking_settings(data_folder, settings));
  }
  if (request.wake) return wake_parked_session(data_folder, *request.wake, "person", now, *world.clock);
  if (request.wake_folder) {
    std::optional<std::string> session = parked_session_in_folder(data_folder, *request.wake_folder, now);
    if (!session) return Error{parking_message::kNoParked, "no_parked"};
    return wake_parked_session(data_folder, *session, "person", now, *world.clock);
  }
  LW_ASSIGN_OR_RETURN(json::Value report, parking_report(data_folder, now));
  if (request.run || request.dry_run) {
    LW_ASSIGN_OR_RETURN(json::Value pass, find_parking_candidates(data_folder, now, request.dry_run || !request.run, world));
    json::put_member(report, "pass", std::move(pass));
    report = sorted_json(std::move(report.members()));
  }
  return report;
}

}  // namespace lanternwick
