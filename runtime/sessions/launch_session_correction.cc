#include "runtime/sessions/launch_session_correction.h"

#include <algorithm>
#include <map>

#include "base/identifiers.h"
#include "base/json/json_members.h"
#include "core/log/event_log.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/launch_records.h"
#include "platform/files.h"

namespace lanternwick {

namespace {

bool correctable_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Whether the record still wants the correction to `session_id`.
bool needs_correction(const json::Value& record, const std::string& session_id, const std::optional<int64_t>& started,
                      std::optional<int64_t> boot_time) {
  const std::string* current = text_of(record, "provider_session_id");
  if (current != nullptr && *current == session_id) return false;
  const std::optional<int64_t> launched = integer_of(record, "launched_at");
  if (!launched || present(record, "ended")) return false;
  if (boot_time && *launched < *boot_time) return false;
  if (started && *started + 60 < *launched) return false;  // the session began before the launch
  return true;
}

}  // namespace

size_t correct_launch_sessions(const std::filesystem::path& data_folder, std::vector<LaunchedAgent> agents,
                               int64_t now, std::optional<int64_t> boot_time, const AgentFoldersOf& folders_of) {
  // One agent per launch: the earliest started (an unknown start after every known one), then
  // the lowest pid; launches in byte order of their ids.
  std::map<std::string, LaunchedAgent> by_launch;
  auto sooner = [](const LaunchedAgent& a, const LaunchedAgent& b) {
    if (a.started_at.has_value() != b.started_at.has_value()) return a.started_at.has_value();
    if (a.started_at && *a.started_at != *b.started_at) return *a.started_at < *b.started_at;
    return a.pid < b.pid;
  };
  for (LaunchedAgent& agent : agents) {
    if (!valid_short_id(agent.launch_id)) continue;
    auto [it, inserted] = by_launch.emplace(agent.launch_id, agent);
    if (!inserted && sooner(agent, it->second)) it->second = agent;
  }
  size_t corrected = 0;
  for (const auto& [launch, agent] : by_launch) {
    if (!correctable_session_id(agent.session_id)) continue;
    const std::optional<json::Value> first_look = read_launch_record(data_folder, launch);
    if (!first_look || !needs_correction(*first_look, agent.session_id, agent.started_at, boot_time)) continue;
    json::Value transcript;
    const std::optional<AgentFolders> folders = folders_of(agent.pid);
    const auto path = folders ? agent_transcript_path(folders->config, folders->folder, agent.session_id) : std::nullopt;
    if (path) {
      auto facts = platform::link_status(path->string());
      if (facts.ok() && facts->is_regular()) transcript = json::Value::string(path->string());
    }
    MutexLock hold(launch_records_lock());
    std::optional<json::Value> record = read_launch_record(data_folder, launch);
    if (!record || !needs_correction(*record, agent.session_id, agent.started_at, boot_time)) continue;
    json::Value::Items nested;
    if (const json::Value* kept = record->find("nested_sessions"); kept != nullptr && kept->is_array()) {
      for (const json::Value& id : kept->items()) {
        if (!(id.is_string() && id.as_string() == agent.session_id)) nested.push_back(id);
      }
    }
    if (const std::string* old = text_of(*record, "provider_session_id")) {
      const json::Value old_id = json::Value::string(*old);
      if (std::find(nested.begin(), nested.end(), old_id) == nested.end() && nested.size() <= 15) {
        nested.push_back(old_id);
      }
    }
    json::put_member(*record, "provider_session_id", json::Value::string(agent.session_id));
    json::put_member(*record, "transcript", transcript);
    if (nested.empty()) {
      std::erase_if(record->members(), [](const json::Member& m) { return m.key == "nested_sessions"; });
    } else {
      json::put_member(*record, "nested_sessions", json::Value::array(std::move(nested)));
    }
    json::put_member(*record, "session_corrected_at", json::Value::signed_integer(now));
    if (write_launch_record(data_folder, launch, *record).ok()) ++corrected;
  }
  if (corrected > 0) log_event("launch_session_corrected", {{"count", static_cast<int64_t>(corrected)}});
  return corrected;
}

}  // namespace lanternwick
