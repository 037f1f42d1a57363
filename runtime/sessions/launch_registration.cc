#include "runtime/sessions/launch_registration.h"

#include <algorithm>
#include <vector>

#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/session_caches.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWorkflowIndexCap = 64;
constexpr std::string_view kSurfaces[] = {"window", "cli", "mcp", "fallback", "recovery", "dashboards", "orvane"};

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

int64_t launched_at(const json::Value& record) {
  int64_t at = 0;
  const json::Value* value = record.find("launched_at");
  return value && value->get_i64(at) ? at : 0;
}

bool is_open(const json::Value& record) {
  const json::Value* continued = record.find("continued_as");
  return !continued || continued->is_null();
}

// The run home relative to the data folder with "/" separators, or null outside it.
json::Value home_path_of(const fs::path& data_folder, const fs::path& run_home) {
  const fs::path relative = run_home.lexically_normal().lexically_relative(data_folder.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return json::Value::null();
  std::string text = relative.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return json::Value::string(std::move(text));
}

struct Candidate {
  std::string id;
  json::Value record;
};

// The candidates among which a workflow's predecessor is chosen, and the workflow's index ids.
std::pair<std::vector<Candidate>, std::vector<std::string>> workflow_candidates(const fs::path& data_folder,
                                                                                const std::string& workflow,
                                                                                const Clock& clock) {
  std::vector<Candidate> candidates;
  std::vector<std::string> ids;
  std::optional<std::vector<std::string>> index =
      valid_workflow_name(workflow) ? read_workflow_launch(data_folder, workflow) : std::nullopt;
  if (index) {
    ids = *index;
    for (const std::string& id : ids) {
      if (std::optional<json::Value> record = read_launch_record(data_folder, id)) candidates.push_back({id, *record});
    }
    return {candidates, ids};
  }
  for (auto& [id, record] : list_launch_records(data_folder, clock)) {
    const std::string* continues = string_member(record, "continues");
    if (continues && *continues == workflow) candidates.push_back({id, std::move(record)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return launched_at(a.record) < launched_at(b.record); });
  for (const Candidate& candidate : candidates) ids.push_back(candidate.id);
  return {candidates, ids};
}

void write_workflow_index(const fs::path& data_folder, const std::string& workflow, std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) == ids.end()) kept.push_back(ids[i]);
  }
  if (kept.size() > kWorkflowIndexCap) kept.erase(kept.begin(), kept.end() - kWorkflowIndexCap);
  json::Value array = json::Value::array();
  for (std::string& id : kept) array.items().push_back(json::Value::string(std::move(id)));
  const fs::path index = workflow_launch_path(data_folder, workflow);
  if (!ensure_private_dir(index.parent_path().string()).ok()) return;
  (void)write_private_file(index.string(), launch_file_json(array));
}

// Writes the launch record and its continuation links under the launch records lock. Every
// failure is absorbed.
void launch_record_json(const fs::path& data_folder, const std::string& launch_id, const json::Value& record,
                        const std::optional<std::string>& parent, const Clock& clock) {
  MutexLock lock(launch_records_lock());
  if (!write_launch_record(data_folder, launch_id, record).ok()) {
    log_event("launch_record", {{"result", "failed"}});
    return;
  }
  std::vector<std::string> continued_from;
  if (parent && *parent != launch_id && mark_continued_as(data_folder, *parent, launch_id)) {
    continued_from.push_back(*parent);
  }
  if (const std::string* continues = string_member(record, "continues")) {
    const std::string workflow = *continues;
    auto [candidates, ids] = workflow_candidates(data_folder, workflow, clock);
    const Candidate* latest = nullptr;
    for (const Candidate& candidate : candidates) {
      const std::string* their_workflow = string_member(candidate.record, "continues");
      const std::string* ended = string_member(candidate.record, "ended");
      if (candidate.id == launch_id || !their_workflow || *their_workflow != workflow || !is_open(candidate.record) ||
          (ended && *ended == "not_started")) {
        continue;
      }
      if (!latest || launched_at(candidate.record) >= launched_at(latest->record)) latest = &candidate;
    }
    if (latest && mark_continued_as(data_folder, latest->id, launch_id)) continued_from.push_back(latest->id);
    if (valid_workflow_name(workflow)) {
      ids.push_back(launch_id);
      write_workflow_index(data_folder, workflow, std::move(ids));
    }
  }
  if (std::optional<json::Value> written = read_launch_record(data_folder, launch_id)) {
    json::Value from = json::Value::array();
    for (const std::string& id : continued_from) from.items().push_back(json::Value::string(id));
    json::put_member(*written, "continued_from", std::move(from));
    (void)write_launch_record(data_folder, launch_id, *written);
  }
}

}  // namespace

json::Value launched_by_json(const LaunchedBy& launched_by) {
  const bool known = std::find(std::begin(kSurfaces), std::end(kSurfaces), launched_by.surface) != std::end(kSurfaces);
  json::Value object = json::Value::object();
  json::put_member(object, "by", text_or_null(launched_by.by));
  json::put_member(object, "caller_launch_id", text_or_null(launched_by.caller_launch_id));
  json::put_member(object, "caller_program", text_or_null(launched_by.caller_program));
  json::put_member(object, "caller_project", text_or_null(launched_by.caller_project));
  json::put_member(object, "parent", text_or_null(launched_by.parent));
  json::put_member(object, "surface", json::Value::string(known ? launched_by.surface : "window"));
  return object;
}

bool mark_continued_as(const fs::path& data_folder, std::string_view predecessor, std::string_view launch_id) {
  std::optional<json::Value> record = read_launch_record(data_folder, predecessor);
  if (!record || !is_open(*record)) return false;
  json::Value mark = json::Value::object();
  json::put_member(mark, "kind", json::Value::string("launch"));
  json::put_member(mark, "id", json::Value::string(std::string(launch_id)));
  json::put_member(*record, "continued_as", std::move(mark));
  return write_launch_record(data_folder, predecessor, *record).ok();
}

Status write_launch_session_record(const fs::path& data_folder, const fs::path& run_home, json::Value session,
                                   std::string_view launch_id, std::optional<json::Value> dispatch, LaunchScope* scope,
                                   const Clock& clock) {
  const LaunchedBy launched_by = scope ? scope->launched_by : LaunchedBy{};
  const std::string id(launch_id);
  json::put_member(session, "launch_id", json::Value::string(id));
  json::Value by = launched_by_json(launched_by);
  if (dispatch) json::put_member(by, "dispatch", std::move(*dispatch));
  json::put_member(session, "launched_by", std::move(by));
  if (launched_by.model) {
    json::put_member(session, "model", json::Value::string(*launched_by.model));
    json::put_member(session, "model_scope", json::Value::string("session"));
  }
  if (launched_by.step) {
    json::put_member(session, "model_scope", json::Value::string("step"));
    json::put_member(session, "step_id", json::Value::string(launched_by.step->id));
    json::put_member(session, "return_model", text_or_null(launched_by.step->return_model));
  }
  if (launched_by.lane) json::put_member(session, "lane", json::Value::string(*launched_by.lane));
  LW_RETURN_IF_ERROR(write_private_file((run_home / ".session.json").string(), launch_file_json(session)));
  clear_session_caches();
  if (scope) scope->started = std::make_pair(id, data_folder);
  json::put_member(session, "home_path", home_path_of(data_folder, run_home));
  launch_record_json(data_folder, id, session, launched_by.parent, clock);
  return Status();
}

}  // namespace lanternwick
