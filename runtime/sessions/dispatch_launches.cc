#include "runtime/sessions/dispatch_launches.h"

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/json/json_members.h"
#include "base/mutex.h"
#include "core/sessions/dispatch_records.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"
#include "platform/files.h"
#include "runtime/sessions/launch_history.h"

namespace lanternwick {
namespace {

// The word of the launch's state view: its session's while its home names it; without a home,
// "running" while a hosted session of it is recorded.
std::string state_word(const std::filesystem::path& data_folder, const json::Value& record, const Clock& clock) {
  const json::Value view = launch_with_state(data_folder, record, clock);
  const std::string* word = json::text_of(view, "state");
  return word ? *word : "ended";
}

bool live(const std::filesystem::path& data_folder, const json::Value& record, std::string_view workflow_id,
          const Clock& clock) {
  if (!record.is_object()) return false;
  const json::Value* continues = record.find("continues");
  const json::Value* dispatch = record.find("dispatch");
  const json::Value* ended = record.find("ended");
  if (!continues || !continues->is_string() || continues->as_string() != workflow_id) return false;
  if (!dispatch || !dispatch->is_object() || (ended && !ended->is_null())) return false;
  const std::string word = state_word(data_folder, record, clock);
  return word == "starting" || word == "running" || word == "unknown";
}

// A launch record not marked ended whose session is neither ended nor gone.
bool still_runs(const std::filesystem::path& data_folder, const json::Value& record, const Clock& clock) {
  const json::Value* ended = record.find("ended");
  if (ended != nullptr && !ended->is_null()) return false;
  const std::string word = state_word(data_folder, record, clock);
  return word != "ended" && word != "gone";
}

int64_t launched_at(const json::Value& record) {
  int64_t at = 0;
  const json::Value* v = record.find("launched_at");
  return v && v->get_i64(at) ? at : 0;
}

}  // namespace

std::optional<LiveLaunch> find_live_workflow_launch(const std::filesystem::path& data_folder,
                                                    std::string_view workflow_id, const Clock& clock) {
  std::vector<LiveLaunch> candidates;
  std::optional<std::vector<std::string>> indexed;
  if (valid_workflow_name(workflow_id)) indexed = read_workflow_launch(data_folder, workflow_id);
  if (indexed) {
    for (const std::string& id : *indexed) {
      if (std::optional<json::Value> record = read_launch_record(data_folder, id)) {
        candidates.push_back(LiveLaunch{id, std::move(*record)});
      }
    }
  } else {
    for (auto& [id, record] : list_launch_records(data_folder, clock)) {
      candidates.push_back(LiveLaunch{id, std::move(record)});
    }
  }
  std::optional<LiveLaunch> newest;
  for (LiveLaunch& candidate : candidates) {
    if (!live(data_folder, candidate.record, workflow_id, clock)) continue;
    if (!newest || launched_at(candidate.record) >= launched_at(newest->record)) newest = std::move(candidate);
  }
  return newest;
}

bool is_live_board_launch(const std::filesystem::path& data_folder, std::string_view launch_id, const Clock& clock) {
  const std::optional<json::Value> record = read_launch_record(data_folder, launch_id);
  if (!record || !record->is_object()) return false;
  const json::Value* by = record->find("launched_by");
  const std::string* surface = by != nullptr && by->is_object() ? json::text_of(*by, "surface") : nullptr;
  if (surface == nullptr || *surface != "orvane") return false;
  // A run without a home of its own (a resumed, hosted one) runs while its session host lives.
  if (!session_home_path(data_folder, *record)) {
    const json::Value* ended = record->find("ended");
    return (ended == nullptr || ended->is_null()) && read_session_record(data_folder, launch_id).has_value();
  }
  return still_runs(data_folder, *record, clock);
}

std::set<std::string> live_board_launches(const std::filesystem::path& data_folder,
                                          const std::vector<std::string>& candidates, const Clock& clock) {
  std::set<std::string> live;
  for (const std::string& id : candidates) {
    if (!live.contains(id) && is_live_board_launch(data_folder, id, clock)) live.insert(id);
  }
  if (platform::link_status(dispatch_records_path(data_folder).string()).ok()) {
    std::vector<DispatchRecord> listed;
    {
      MutexLock lock(dispatch_records_lock());
      listed = read_dispatch_records(data_folder);
    }
    for (const DispatchRecord& run : listed) {
      const std::optional<json::Value> record = read_launch_record(data_folder, run.launch_id);
      if (record && record->is_object() && still_runs(data_folder, *record, clock)) live.insert(run.launch_id);
    }
  }
  for (const HostedSession& hosted : list_hosted_sessions(data_folder)) {
    if (!live.contains(hosted.launch_id) && is_live_board_launch(data_folder, hosted.launch_id, clock)) {
      live.insert(hosted.launch_id);
    }
  }
  return live;
}

}  // namespace lanternwick
