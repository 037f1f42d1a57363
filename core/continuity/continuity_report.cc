#include "core/continuity/continuity_report.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_step.h"

namespace lanternwick::continuity {
namespace {

constexpr char kBadRequest[] =
    "The request is not a continuity-request/0 document: it needs schema, session.group and seats.";

json::Value time_or_null(int64_t t) { return t == 0 ? json::Value::null() : json::Value::signed_integer(t); }

std::vector<std::string> texts_of(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const json::Value& item : value->items()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

json::Value report(const std::filesystem::path& data_dir) {
  const State state = load_continuity_state(data_dir);
  std::vector<json::Value> journal = read_continuity_journal(data_dir);
  json::Value recent = json::Value::array();
  const size_t first = journal.size() > kRecentRecords ? journal.size() - kRecentRecords : 0;
  for (size_t i = first; i < journal.size(); ++i) recent.items().push_back(std::move(journal[i]));
  return json::Value::object({
      {"holds", open_holds_to_json(state.holds)},
      {"last_pass", time_or_null(state.last_pass)},
      {"last_scout", time_or_null(state.last_scout)},
      {"loans", state_member_json(state, "loans")},
      {"owner_task", state_member_json(state, "owner_task")},
      {"recent", std::move(recent)},
      {"rules", continuity_rules_json()},
      {"today", state_member_json(state, "today")},
      {"waits", state_member_json(state, "waits")},
  });
}

Result<json::Value> step_answer(const json::Value& request) {
  const json::Value* schema = request.is_object() ? request.find("schema") : nullptr;
  if (!schema || !schema->is_string() || schema->as_string() != "continuity-request/0") return Error{kBadRequest, "invalid"};
  const json::Value* session = request.find("session");
  const json::Value* group = session && session->is_object() ? session->find("group") : nullptr;
  if (!group || !group->is_string() || group->as_string().empty()) return Error{kBadRequest, "invalid"};
  const json::Value* seats = request.find("seats");
  if (!seats || !seats->is_array()) return Error{kBadRequest, "invalid"};
  const json::Value* id = session->find("id");
  json::Value::Members answer{{"group", *group},
                              {"schema", json::Value::string("continuity-step/1")},
                              {"session", id ? *id : json::Value::null()}};
  const json::Value* balance_zero = request.find("balance_zero");
  if (balance_zero && balance_zero->is_bool() && balance_zero->as_bool()) {
    answer.push_back({"keeps_work", json::Value::boolean(true)});
    answer.push_back({"rung", json::Value::string("pause")});
    answer.push_back({"skipped", json::Value::array()});
    return sorted_keys(json::Value::object(std::move(answer)));
  }
  StepContext context;
  context.group = group->as_string();
  for (const json::Value& element : seats->items()) context.seats.push_back(read_step_seat(element));
  const json::Value* isolated = request.find("group_isolated");
  std::pair<std::vector<std::string>, bool> group_context = organizations_or_personal(
      texts_of(request.find("group_contexts")), isolated && isolated->is_bool() && isolated->as_bool());
  context.group_context = GroupContext{group_context.first, group_context.second};
  for (std::string& g : texts_of(request.find("protected_groups"))) context.protected_groups.insert(std::move(g));
  if (const json::Value* engine = request.find("engine"); engine && engine->is_string()) context.engine = engine->as_string();
  json::Value step = step_to_json(choose_continuity_step(context));
  for (json::Member& m : step.members()) answer.push_back(std::move(m));
  return sorted_keys(json::Value::object(std::move(answer)));
}

}  // namespace

json::Value state_member_json(const State& state, std::string_view key) {
  if (key == "holds") return open_holds_to_json(state.holds);
  Result<json::Value> whole = json::read_strict(write_continuity_state(state));
  if (!whole.ok()) return json::Value::null();
  const json::Value* member = whole->find(key);
  if (!member) return json::Value::null();
  // One level deep: the records' own members are sorted, what they hold is kept as written
  // (an owner task's pools stay exactly as the scout wrote them).
  json::Value out = *member;
  auto sort_one = [](json::Value& v) {
    if (!v.is_object()) return;
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  };
  if (out.is_array()) {
    for (json::Value& item : out.items()) sort_one(item);
  } else {
    sort_one(out);
  }
  return out;
}

json::Value continuity_rules_json() {
  return json::Value::object({
      {"default", json::Value::string(kOwnerTaskDefault)},
      {"horizon_seconds", json::Value::signed_integer(kHorizonSeconds)},
      {"pass_seconds", json::Value::signed_integer(kPassSeconds)},
      {"quiet_bound_seconds", json::Value::signed_integer(kQuietBoundSeconds)},
      {"resume_bound_seconds", json::Value::signed_integer(kResumeBoundSeconds)},
      {"return_quiet_seconds", json::Value::signed_integer(kReturnQuietSeconds)},
      {"scout_seconds", json::Value::signed_integer(kScoutSeconds)},
  });
}

Result<json::Value> continuity_command(const std::filesystem::path& data_dir, const std::optional<json::Value>& request) {
  if (!request || request->is_null()) return report(data_dir);
  return step_answer(*request);
}

}  // namespace lanternwick::continuity
