#include "core/limits/paid_request.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

// Orders every object's members by key, keeping the last value of a repeated key.
void sort_members(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) sort_members(item);
    return;
  }
  if (!value.is_object()) return;
  json::Value::Members& members = value.members();
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Value::Members kept;
  for (json::Member& m : members) {
    if (!kept.empty() && kept.back().key == m.key) {
      kept.back().value = std::move(m.value);
    } else {
      kept.push_back(std::move(m));
    }
  }
  members = std::move(kept);
  for (json::Member& m : members) sort_members(m.value);
}

json::Value* last_member(json::Value& object, std::string_view key) {
  json::Value* found = nullptr;
  for (json::Member& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

PaidRequest add_paid_request_notice(std::string_view body, std::string_view paid_model) {
  auto parsed = json::read_strict(body);
  if (!parsed.ok() || !parsed->is_object()) return {};
  json::Value root = *std::move(parsed);
  sort_members(root);
  json::Value* model = last_member(root, "model");
  if (!model || !model->is_string()) return {};
  PaidRequest paid;
  paid.model_asked = model->as_string();
  paid.model_sent = std::string(paid_model);
  *model = json::Value::string(std::string(paid_model));

  json::Value* system = last_member(root, "system");
  if (system && system->is_string()) {
    *system = json::Value::string(system->as_string() + "\n\n" + kPaidRequestNotice);
  } else if (system && system->is_array()) {
    system->items().push_back(json::Value::object({{"text", json::Value::string(kPaidRequestNotice)},
                                                   {"type", json::Value::string("text")}}));
  } else if (system) {
    *system = json::Value::string(kPaidRequestNotice);
  } else {
    root.members().push_back({"system", json::Value::string(kPaidRequestNotice)});
    sort_members(root);
  }
  paid.body = json::write_value(root);
  return paid;
}

}  // namespace lanternwick
