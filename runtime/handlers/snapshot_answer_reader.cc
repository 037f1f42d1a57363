#include "runtime/handlers/snapshot_answer_reader.h"

#include <array>
#include <string_view>

#include "core/records/account_records.h"
#include "core/records/organization_records.h"
#include "core/records/policy_records.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 11> kAccountKeys = {
    "id", "label", "provider", "kind", "pool", "enabled", "created_at", "identity", "usage", "external_identity",
    "usage_health"};
constexpr size_t kUsageIndex = 8;
static_assert(kAccountKeys[kUsageIndex] == "usage");
constexpr std::array<std::string_view, 5> kUsageKeys = {"windows", "used_percent", "observed_at", "resets_at",
                                                        "source"};
constexpr std::array<std::string_view, 10> kProjectKeys = {"pool",          "name",    "folders",
                                                           "created_at",    "sources", "organization",
                                                           "organizations", "shared_accounts", "tokens",
                                                           "off"};
constexpr std::array<std::string_view, 5> kMachineKeys = {"name", "identity", "aliases", "created_at", "pool"};

template <size_t N>
bool known(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// An object form without the members `keys` does not name; any other value as it is.
template <size_t N>
json::Value only_known(const json::Value& value, const std::array<std::string_view, N>& keys) {
  if (!value.is_object()) return value;
  json::Value::Members kept;
  for (const json::Member& m : value.members()) {
    if (known(m.key, keys)) kept.push_back(m);
  }
  return json::Value::object(std::move(kept));
}

json::Value account_element(const json::Value& value) {
  json::Value account = only_known(value, kAccountKeys);
  // The usage record of either form, object or array (its place the same as in the object's list).
  json::Value* usage = nullptr;
  if (account.is_object()) {
    usage = json::find_member(account, "usage");
  } else if (account.is_array() && account.items().size() > kUsageIndex) {
    usage = &account.items()[kUsageIndex];
  }
  if (usage) *usage = only_known(*usage, kUsageKeys);
  return account;
}
json::Value project_element(const json::Value& value) { return only_known(value, kProjectKeys); }
json::Value machine_element(const json::Value& value) { return only_known(value, kMachineKeys); }
json::Value as_sent(const json::Value& value) { return value; }

// A list of records read one element at a time with the store's list reader; elements that do
// not read are dropped.
template <class T, class Reader, class Prepare>
void read_records(const json::Value& value, std::vector<T>& out, bool& incomplete, Reader read, Prepare prepare) {
  if (!value.is_array()) {
    incomplete = true;
    return;
  }
  for (const json::Value& element : value.items()) {
    json::Value::Items single;
    single.push_back(prepare(element));
    auto one = read(json::Value::array(std::move(single)));
    if (one.ok() && one->size() == 1) {
      out.push_back(std::move(one->front()));
    } else {
      incomplete = true;
    }
  }
}

void read_texts(const json::Value& value, std::vector<std::string>& out, bool& incomplete) {
  if (!value.is_array()) {
    incomplete = true;
    return;
  }
  for (const json::Value& element : value.items()) {
    if (element.is_string()) {
      out.push_back(element.as_string());
    } else {
      incomplete = true;
    }
  }
}

// The whole map or none of it.
template <class Map, class Reader>
void read_map(const json::Value& value, Map& out, bool& incomplete, Reader read) {
  Map map;
  if (!read(value, map).ok()) {
    incomplete = true;
    return;
  }
  out = std::move(map);
}

}  // namespace

SnapshotAnswerRead read_snapshot_answer(const json::Value& answer) {
  SnapshotAnswerRead read;
  Snapshot& s = read.snapshot;
  bool& incomplete = read.incomplete;
  auto member = [&](std::string_view key) -> const json::Value* {
    const json::Value* value = answer.is_object() ? answer.find(key) : nullptr;
    return value == nullptr || value->is_null() ? nullptr : value;
  };
  if (auto* v = member("accounts")) read_records(*v, s.accounts, incomplete, read_accounts, account_element);
  if (auto* v = member("projects")) read_records(*v, s.projects, incomplete, read_projects, project_element);
  if (auto* v = member("organizations")) {
    read_records(*v, s.organizations, incomplete, read_organization_records, as_sent);
  }
  if (auto* v = member("memberships")) read_map(*v, s.memberships, incomplete, records::read_text_map);
  if (auto* v = member("elsewhere")) read_map(*v, s.elsewhere, incomplete, records::read_i64_map);
  if (auto* v = member("also_organizations")) {
    read_map(*v, s.also_organizations, incomplete, records::read_text_list_map);
  }
  if (auto* v = member("locations")) read_map(*v, s.locations, incomplete, records::read_text_map);
  if (auto* v = member("machines")) read_records(*v, s.machines, incomplete, read_machine_list, machine_element);
  if (auto* v = member("returns_to")) read_map(*v, s.returns_to, incomplete, records::read_text_map);
  if (auto* v = member("assigned_to")) read_map(*v, s.assigned_to, incomplete, records::read_text_map);
  if (auto* v = member("default_shared")) read_texts(*v, s.default_shared, incomplete);
  if (auto* v = member("default_lent")) read_texts(*v, s.default_lent, incomplete);
  return read;
}

}  // namespace lanternwick
