#include "runtime/sessions/session_homes.h"

#include <limits>
#include <vector>

#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "core/files/data_folder.h"
#include "core/sessions/agent_home_locations.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/recovery_records.h"
#include "core/sessions/session_journals.h"

namespace lanternwick {
namespace {

using json::text_of;
using json::integer_of;

namespace fs = std::filesystem;

constexpr int64_t kLookBackSecs = 604'800;
constexpr int64_t kGuess = std::numeric_limits<int64_t>::min();

struct Candidate {
  fs::path home;
  std::string folder;
  int64_t at = 0;
};

// The home a launch record's transcript path names: ".../<home>/projects/<folder>/<session>.jsonl",
// absolute and without "." or ".." parts.
std::optional<fs::path> home_of_transcript(const std::string& transcript, std::string_view session_id) {
  const std::vector<std::string> parts = path_components(transcript);
  if (parts.size() < 4 || parts.front() != "/") return std::nullopt;
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return std::nullopt;
  }
  if (parts.back() != std::string(session_id) + ".jsonl" || parts[parts.size() - 3] != "projects") return std::nullopt;
  fs::path home = "/";
  for (size_t i = 1; i + 3 < parts.size(); ++i) home /= parts[i];
  return home;
}

std::optional<Candidate> launch_candidate(const fs::path& data_folder, const json::Value& record,
                                          std::string_view session_id, const platform::EnvLookup& env) {
  const std::string* session = text_of(record, "provider_session_id");
  const std::string* folder = text_of(record, "working_directory");
  if (session == nullptr || *session != session_id || folder == nullptr) return std::nullopt;
  Candidate candidate{{}, *folder, 0};
  if (auto at = integer_of(record, "last_turn_at")) {
    candidate.at = *at;
  } else if (auto launched = integer_of(record, "launched_at")) {
    candidate.at = *launched;  // an integer above the signed range stays 0
  }
  const std::string* transcript = text_of(record, "transcript");
  const std::optional<fs::path> transcript_home =
      transcript != nullptr ? home_of_transcript(*transcript, session_id) : std::nullopt;
  if (const std::string* home_dir = text_of(record, "home_dir")) {
    candidate.home = data_folder / *home_dir;
  } else if (const std::string* config_dir = text_of(record, "config_dir")) {
    candidate.home = *config_dir;
  } else if (transcript_home) {
    candidate.home = *transcript_home;
  } else if (auto person = person_claude_home(env)) {
    candidate.home = *person;
    candidate.at = kGuess;  // only a guess: any other candidate wins
  } else {
    return std::nullopt;
  }
  return candidate;
}

// The folder of the session's first recovery record; none when the records cannot be read.
std::optional<std::string> recovery_folder(const fs::path& data_folder, std::string_view session_id) {
  auto records = load_recovery(data_folder);
  if (!records.ok()) return std::nullopt;
  for (const Wait& record : *records) {
    if (record.session == session_id) return record.directory;
  }
  return std::nullopt;
}

}  // namespace

bool live_entry_usable(const fs::path& data_folder, const LiveSession& entry, bool own_sign_in_off) {
  if (!entry.kind.empty() && entry.kind != "interactive") return false;
  if (entry.host == "dashboards") return false;
  return !own_sign_in_off || path_lies_under(entry.config, data_folder.string());
}

std::optional<SessionHome> session_transcript_home(const fs::path& data_folder, std::string_view session_id,
                                                   int64_t now, const Clock& clock,
                                                   const platform::EnvLookup& env) {
  const int64_t cut_off = now - kLookBackSecs;
  std::vector<Candidate> candidates;
  for (const json::Value& line : read_resumable_log(data_folder, cut_off)) {
    const std::string* session = text_of(line, "session");
    if (session == nullptr || *session != session_id) continue;
    const std::string* config = text_of(line, "config");
    const std::string* cwd = text_of(line, "cwd");
    if (config != nullptr && cwd != nullptr) candidates.push_back({*config, *cwd, integer_of(line, "at").value_or(0)});
    break;
  }
  for (const json::Value& record : launch_records_since(data_folder, cut_off, clock)) {
    if (auto candidate = launch_candidate(data_folder, record, session_id, env)) candidates.push_back(std::move(*candidate));
  }
  const LiveSessions live = read_live_sessions_file(data_folder);
  if (auto entry = live.sessions.find(std::string(session_id)); entry != live.sessions.end()) {
    const LiveSession& seen = entry->second;
    if (seen.last_seen >= cut_off && live_entry_usable(data_folder, seen, own_sign_in_off(data_folder.string()))) {
      candidates.push_back({seen.config, seen.cwd, std::max(seen.last_seen, seen.ended_at.value_or(seen.last_seen))});
    }
  }
  const Candidate* best = nullptr;
  for (const Candidate& candidate : candidates) {
    if (best == nullptr || candidate.at > best->at) best = &candidate;
  }
  if (best != nullptr) return SessionHome{best->home, best->folder};
  const std::optional<std::string> folder = recovery_folder(data_folder, session_id);
  const std::optional<fs::path> person = folder ? person_claude_home(env) : std::nullopt;
  if (!person) return std::nullopt;
  return SessionHome{*person, *folder};
}

}  // namespace lanternwick
