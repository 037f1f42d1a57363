#include "runtime/sessions/machine_sessions.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/sessions/agent_home_locations.h"
#include "core/sessions/agent_processes.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/capacity_json.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr size_t kListingCap = 512;
constexpr int64_t kQuietSeconds = 1800;

std::optional<int64_t> seconds_of(int64_t ns) {
  if (ns < 0) return std::nullopt;
  return ns / 1'000'000'000;
}

std::string project_folder_name(std::string_view folder) {
  std::string out;
  for (size_t i = 0; i < folder.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(folder[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '-';
      if (c >= 0xc0) {  // one '-' for a whole UTF-8 sequence
        while (i + 1 < folder.size() && (static_cast<unsigned char>(folder[i + 1]) & 0xc0) == 0x80) ++i;
      }
    }
  }
  return out;
}

std::vector<std::filesystem::path> projects_folders(const std::filesystem::path& data_folder) {
  std::vector<std::filesystem::path> out;
  if (auto home = person_claude_home()) out.push_back(*home / "projects");
  for (const char* sub : {"homes", "runtimes"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(data_folder / sub, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      out.push_back(it->path() / "projects");
    }
  }
  return out;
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

json::Value collect_machine_sessions(const std::filesystem::path& data_folder, const AgentScan& scan, int64_t now) {
  json::Value::Items degraded;
  if (!scan) {
    degraded.push_back(sorted_json({{"source", json::Value::string("process_table")},
                                    {"reason", json::Value::string("process_table_unreadable")}}));
  }
  const std::vector<std::filesystem::path> projects = projects_folders(data_folder);
  std::map<std::string, std::optional<int64_t>> by_folder;
  json::Value::Items sessions;
  uint64_t managed = 0, quiet = 0;
  for (const json::Value& process : scan ? *scan : std::vector<json::Value>()) {
    json::Value::Members m;
    for (const char* key : {"pid", "agent", "folder", "started_at", "launch_id"}) {
      const json::Value* v = process.find(key);
      m.push_back({key, v != nullptr ? *v : json::Value()});
    }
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
    const json::Value* launch = process.find("launch_id");
    const bool is_managed = launch != nullptr && !launch->is_null();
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

}  // namespace lanternwick
