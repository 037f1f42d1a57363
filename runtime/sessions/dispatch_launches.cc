#include "runtime/sessions/dispatch_launches.h"

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "core/sessions/launch_records.h"
#include "core/sessions/session_markers.h"
#include "runtime/sessions/launch_session_file.h"

namespace lanternwick {
namespace {

bool live(const std::filesystem::path& data_folder, const json::Value& record, std::string_view workflow_id) {
  if (!record.is_object()) return false;
  const json::Value* continues = record.find("continues");
  const json::Value* dispatch = record.find("dispatch");
  const json::Value* ended = record.find("ended");
  if (!continues || !continues->is_string() || continues->as_string() != workflow_id) return false;
  if (!dispatch || !dispatch->is_object() || (ended && !ended->is_null())) return false;
  std::optional<std::filesystem::path> folder = read_launch_session_json(data_folder, record);
  if (!folder) return false;
  const std::string word = session_state_word(*folder, system_clock()).word;
  return word == "starting" || word == "running" || word == "unknown";
}

int64_t launched_at(const json::Value& record) {
  int64_t at = 0;
  const json::Value* v = record.find("launched_at");
  return v && v->get_i64(at) ? at : 0;
}

}  // namespace

std::optional<LiveLaunch> find_live_workflow_launch(const std::filesystem::path& data_folder,
                                                    std::string_view workflow_id) {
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
    for (auto& [id, record] : list_launch_records(data_folder, system_clock())) {
      candidates.push_back(LiveLaunch{id, std::move(record)});
    }
  }
  std::optional<LiveLaunch> newest;
  for (LiveLaunch& candidate : candidates) {
    if (!live(data_folder, candidate.record, workflow_id)) continue;
    if (!newest || launched_at(candidate.record) >= launched_at(newest->record)) newest = std::move(candidate);
  }
  return newest;
}

}  // namespace lanternwick
