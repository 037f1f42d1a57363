#include "runtime/sessions/launch_rows.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/json_members.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "runtime/sessions/homeless_launches.h"
#include "runtime/sessions/recovery.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kSources = {"homes", "runtimes", "kimi/sessions",
                                                      "runtimes/hermes-continue", "runtimes/opencode-continue"};
// What the launch record learnt after the launch wrote ".session.json".
constexpr std::array<std::string_view, 8> kRecordKeys = {"provider_session_id", "transcript", "session_started_at",
                                                         "last_turn_at",        "turns",      "ended",
                                                         "ended_at",            "continued_as"};
constexpr int64_t kRecentSecs = 86400;

bool is_kind(const std::string& path, bool directory) {
  auto status = platform::link_status(path);
  return status.ok() && (directory ? status->is_directory() : true);
}

json::Value folder_row(const fs::path& data_folder, std::string_view source, const fs::path& folder, bool all,
                       const Clock& clock, SessionsListing& listing) {
  if (!is_kind(folder.string(), true) || !is_kind((folder / ".session.json").string(), false)) return {};
  const SessionState state = session_state_word(folder, clock);
  if (!all && state.word != "running" && state.word != "starting") return {};
  Result<std::string> text = check_sign_in_file(folder / ".session.json");
  if (!text.ok()) return {};
  auto parsed = json::read_strict(*text);
  if (!parsed.ok() || !parsed->is_object()) return {};
  json::Value row = std::move(*parsed);
  json::put_member(row, "state", json::Value::string(state.word));
  json::put_member(row, "started_at",
                   state.pid_marker_secs ? json::Value::signed_integer(*state.pid_marker_secs) : json::Value());
  json::put_member(row, "home", json::Value::string(std::string(source)));
  const std::string name = folder.filename().string();
  json::put_member(row, "home_dir",
                   is_valid_utf8(name) ? json::Value::string(std::string(source) + "/" + name) : json::Value());
  if (const std::string* launch_id = json::text_of(row, "launch_id")) {
    if (const std::optional<json::Value> record = read_launch_record(data_folder, *launch_id)) {
      for (std::string_view key : kRecordKeys) {
        if (json::present(*record, key)) json::put_member(row, key, *record->find(key));
      }
    }
  }
  read_session_markers(data_folder, row, listing);
  return row;
}

// The provider session ids of the Claude Code sessions running now, read on first use.
class LiveClaudeIds {
 public:
  explicit LiveClaudeIds(const fs::path& data_folder) : data_folder_(data_folder) {}
  bool contains(const std::string& id) {
    if (!ids_) {
      ids_.emplace();
      for (const auto& entry : list_agent_processes(data_folder_)) ids_->insert(entry.first);
    }
    return ids_->contains(id);
  }

 private:
  const fs::path& data_folder_;
  std::optional<std::set<std::string>> ids_;
};

bool homeless_running(const fs::path& data_folder, const std::string& launch_id, const json::Value& record,
                      int64_t now, LiveClaudeIds& live) {
  if (read_session_record(data_folder, launch_id)) return true;
  std::optional<int64_t> time = json::integer_of(record, "last_turn_at");
  if (!time) time = json::integer_of(record, "launched_at");
  // "time < now - 86400": a record's time may be any 64-bit number, so it is never subtracted.
  if (!time || *time < now - kRecentSecs || json::present(record, "ended")) return false;
  const std::string* session = json::text_of(record, "provider_session_id");
  return session != nullptr && live.contains(*session);
}

json::Value homeless_row(const fs::path& data_folder, json::Value record, bool running, SessionsListing& listing) {
  json::Value::Members kept;
  for (json::Member& m : record.members()) {
    if (m.key != "home_path") kept.push_back(std::move(m));
  }
  json::Value row = json::Value::object(std::move(kept));
  json::put_member(row, "state", json::Value::string(running ? "running" : "ended"));
  if (!json::present(row, "started_at")) {
    const json::Value* started = row.find("session_started_at");
    json::put_member(row, "started_at", started != nullptr ? *started : json::Value());
  }
  json::put_member(row, "home", json::Value());
  if (row.find("home_dir") == nullptr) json::put_member(row, "home_dir", json::Value());
  read_session_markers(data_folder, row, listing);
  return row;
}

int64_t launched_at(const json::Value& row) { return json::integer_of(row, "launched_at").value_or(0); }

}  // namespace

std::vector<json::Value> collect_session_rows(const fs::path& data_folder, bool all, const Clock& clock) {
  SessionsListing listing(data_folder);
  std::vector<json::Value> rows;
  for (std::string_view source : kSources) {
    for (const fs::path& folder : list_folder_entries(data_folder, source)) {
      json::Value row = folder_row(data_folder, source, folder, all, clock, listing);
      if (row.is_object()) rows.push_back(std::move(row));
    }
  }
  std::set<std::string> seen;
  for (const json::Value& row : rows) {
    if (const std::string* id = json::text_of(row, "launch_id")) seen.insert(*id);
  }
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  LiveClaudeIds live(data_folder);
  for (const std::string& id : homeless_launch_ids(data_folder, clock)) {
    if (seen.contains(id)) continue;
    std::optional<json::Value> record = read_launch_record(data_folder, id);
    if (!record) continue;
    const json::Value* home = record->find("home_path");
    if (home == nullptr || !home->is_null()) continue;
    const bool running = homeless_running(data_folder, id, *record, now, live);
    if (!running && !all) continue;
    rows.push_back(homeless_row(data_folder, std::move(*record), running, listing));
  }
  if (rows.size() >= 2) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const json::Value& a, const json::Value& b) { return launched_at(a) > launched_at(b); });
  }
  return rows;
}

}  // namespace lanternwick
