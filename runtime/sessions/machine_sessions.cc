#include "runtime/sessions/machine_sessions.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/sessions/agent_config_folders.h"
#include "core/sessions/agent_processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/capacity_json.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {
namespace {

constexpr size_t kListingCap = 512;
constexpr int64_t kQuietSeconds = 1800;

std::optional<int64_t> seconds_of(int64_t ns) {
  if (ns < 0) return std::nullopt;
  return ns / 1'000'000'000;
}

// The latest modification among the first 512 entries of `folder` that pass `keep`.
template <class Keep>
std::optional<int64_t> latest_in(const std::filesystem::path& folder, bool follow, Keep keep) {
  std::optional<int64_t> latest;
  std::error_code ec;
  size_t seen = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator() && seen < kListingCap; it.increment(ec), ++seen) {
    if (!keep(it->path())) continue;
    auto status = follow ? platform::file_status(it->path().string()) : platform::link_status(it->path().string());
    if (!status.ok()) continue;
    if (auto at = seconds_of(status->modified_ns)) latest = std::max(latest.value_or(*at), *at);
  }
  return latest;
}

std::optional<int64_t> latest_transcript_write(const std::string& name, const std::filesystem::path& projects) {
  return latest_in(projects / name, false, [](const std::filesystem::path& p) {
    const std::string file = p.filename().string();
    const size_t dot = file.rfind('.');
    return dot != std::string::npos && dot != 0 && file.substr(dot + 1) == "jsonl";
  });
}

std::optional<uint32_t> pid_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  uint64_t pid = 0;
  if (v == nullptr || !v->is_integer() || !v->get_u64(pid) || pid > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

// The launch of a process: the marker of the process, of its parent, or of its grandparent when the
// parent is a scanned agent process. A launch id in the process's environment is not taken: an
// agent started inside a launched session inherits it.
json::Value marked_launch(const json::Value& process, const std::map<uint32_t, uint32_t>& parents,
                          const std::map<int32_t, std::string>& marked) {
  std::vector<uint32_t> chain;
  if (auto pid = pid_of(process, "pid")) chain.push_back(*pid);
  if (auto parent = pid_of(process, "parent"); parent && *parent > 0) {
    chain.push_back(*parent);
    if (auto grand = parents.find(*parent); grand != parents.end() && grand->second > 0) chain.push_back(grand->second);
  }
  for (uint32_t pid : chain) {
    if (auto it = marked.find(static_cast<int32_t>(pid)); it != marked.end()) return json::Value::string(it->second);
  }
  return json::Value();
}

int64_t started_key(const json::Value& session) {
  const json::Value* v = session.find("started_at");
  auto at = v != nullptr ? json_i64(*v) : std::nullopt;
  return at.value_or(std::numeric_limits<int64_t>::max());
}

}  // namespace

AgentScan scan_agent_processes() { return live_agent_sessions(); }

std::optional<int64_t> read_agent_session_dirs(const std::filesystem::path& config, const std::string& working_folder,
                                               const std::string& session_id) {
  auto transcript = agent_transcript_path(config, working_folder, session_id);
  if (!transcript) return std::nullopt;
  std::optional<int64_t> latest;
  if (auto status = platform::file_status(transcript->string()); status.ok()) latest = seconds_of(status->modified_ns);
  const std::filesystem::path session_folder = transcript->parent_path() / session_id;
  for (const std::filesystem::path& folder : {session_folder, session_folder / "subagents"}) {
    if (auto at = latest_in(folder, true, [](const std::filesystem::path&) { return true; })) {
      latest = std::max(latest.value_or(*at), *at);
    }
  }
  return latest;
}

json::Value collect_machine_sessions(const std::filesystem::path& data_folder, const AgentScan& scan, int64_t now,
                                     const Clock& clock) {
  json::Value::Items degraded;
  if (!scan) {
    degraded.push_back(sorted_json({{"source", json::Value::string("process_table")},
                                    {"reason", json::Value::string("proc_listpids_failed")}}));
  }
  const std::map<int32_t, std::string> marked =
      scan ? managed_session_pids(data_folder, clock) : std::map<int32_t, std::string>();
  std::map<uint32_t, uint32_t> parents;
  for (const json::Value& process : scan ? *scan : std::vector<json::Value>()) {
    auto pid = pid_of(process, "pid");
    auto parent = pid_of(process, "parent");
    if (pid && parent) parents[*pid] = *parent;
  }
  const std::vector<std::filesystem::path> projects = agent_projects_folders(data_folder);
  std::map<std::string, std::optional<int64_t>> by_folder;
  json::Value::Items sessions;
  uint64_t managed = 0, quiet = 0;
  for (const json::Value& process : scan ? *scan : std::vector<json::Value>()) {
    json::Value::Members m;
    for (const char* key : {"pid", "agent", "folder", "started_at"}) {
      const json::Value* v = process.find(key);
      m.push_back({key, v != nullptr ? *v : json::Value()});
    }
    json::Value launch = marked_launch(process, parents, marked);
    const bool is_managed = !launch.is_null();
    m.push_back({"launch_id", std::move(launch)});
    std::optional<int64_t> last;
    if (const json::Value* folder = process.find("folder"); folder != nullptr && folder->is_string()) {
      auto [cached, fresh] = by_folder.try_emplace(folder->as_string());
      if (fresh) {
        const std::string name = project_folder_name(folder->as_string());
        for (const auto& p : projects) {
          if (auto at = latest_transcript_write(name, p)) cached->second = std::max(cached->second.value_or(*at), *at);
        }
      }
      last = cached->second;
    }
    const int64_t diff = last ? now - *last : 0;
    const bool is_quiet = last && diff >= kQuietSeconds;
    managed += is_managed;
    quiet += is_quiet;
    m.push_back({"last_write_at", json_opt_i64(last)});
    m.push_back({"quiet_minutes", last ? json::Value::signed_integer(std::max<int64_t>(diff, 0) / 60) : json::Value()});
    m.push_back({"quiet", json::Value::boolean(is_quiet)});
    m.push_back({"managed", json::Value::boolean(is_managed)});
    sessions.push_back(sorted_json(std::move(m)));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const json::Value& a, const json::Value& b) { return started_key(a) < started_key(b); });
  const uint64_t total = sessions.size();
  return sorted_json({{"sessions", json::Value::array(std::move(sessions))},
                      {"total", json::Value::unsigned_integer(total)},
                      {"managed", json::Value::unsigned_integer(managed)},
                      {"unmanaged", json::Value::unsigned_integer(total - managed)},
                      {"quiet", json::Value::unsigned_integer(quiet)},
                      {"quiet_after_minutes", json::Value::unsigned_integer(30)},
                      {"observed_at", json::Value::signed_integer(now)},
                      {"degraded", json::Value::array(std::move(degraded))}});
}

bool view_degraded(const json::Value& view) {
  const json::Value* degraded = view.is_object() ? view.find("degraded") : nullptr;
  return degraded != nullptr && degraded->is_array() && !degraded->items().empty();
}

std::vector<LiveClaudeSession> live_claude_sessions(const std::filesystem::path& data_folder, const AgentScan& scan) {
  // The scanned Claude Code processes with their starts, which judge a status file left behind.
  std::unordered_map<uint32_t, std::optional<int64_t>> claude;
  for (const json::Value& process : scan ? *scan : std::vector<json::Value>()) {
    const json::Value* agent = process.find("agent");
    auto pid = pid_of(process, "pid");
    const json::Value* started = process.find("started_at");
    if (pid && agent != nullptr && agent->is_string() && agent->as_string() == "claude-code") {
      claude[*pid] = started != nullptr ? json_i64(*started) : std::nullopt;
    }
  }
  std::vector<LiveClaudeSession> sessions;
  if (claude.empty()) return sessions;
  const auto started_secs = [&claude](uint32_t pid) -> std::optional<int64_t> {
    auto it = claude.find(pid);
    return it != claude.end() ? it->second : std::nullopt;
  };
  for (const AgentStatusFile& file : read_agent_session_status(data_folder, started_secs)) {
    auto pid = pid_of(file.status, "pid");
    const json::Value* session = file.status.find("sessionId");
    if (!pid || !claude.contains(*pid) || session == nullptr || !session->is_string()) continue;
    const json::Value* cwd = file.status.find("cwd");
    const json::Value* status = file.status.find("status");
    sessions.push_back({session->as_string(), *pid, file.config.string(),
                        cwd != nullptr && cwd->is_string() ? cwd->as_string() : "",
                        status != nullptr && status->is_string() ? status->as_string() : "unknown"});
  }
  return sessions;
}

std::pair<json::Value, std::vector<LiveClaudeSession>> machine_sessions_view(const std::filesystem::path& data_folder,
                                                                             int64_t now, const Clock& clock) {
  const AgentScan scan = scan_agent_processes();
  json::Value view = collect_machine_sessions(data_folder, scan, now, clock);
  return {std::move(view), live_claude_sessions(data_folder, scan)};
}

}  // namespace lanternwick
