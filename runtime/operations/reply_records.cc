#include "runtime/operations/reply_records.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"

namespace lanternwick {

namespace {

json::Value sorted(json::Value value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) item = sorted(std::move(item));
  } else if (value.is_object()) {
    for (json::Member& m : value.members()) m.value = sorted(std::move(m.value));
    std::stable_sort(value.members().begin(), value.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

// The answer form of what a store writer writes: its text read back, every object sorted. The
// writers write numbers, words and the texts they hold; only a held text that is not UTF-8 gives
// a text that does not read back.
template <class Write>
Result<json::Value> answer_of(Write write) {
  json::Writer w;
  write(w);
  auto value = json::read_strict(w.text());
  if (!value.ok()) return Error{kAnswerTextNotUtf8};
  return sorted(std::move(*value));
}

// The one element of a list that a snapshot writer wrote under its key.
template <class Write>
Result<json::Value> element_of(Write write) {
  LW_ASSIGN_OR_RETURN(json::Value holder, answer_of([&](json::Writer& w) {
                        w.begin_object();
                        write(w);
                        w.end_object();
                      }));
  return holder.members().at(0).value.items().at(0);
}

}  // namespace

Result<json::Value> path_or_null(const std::optional<std::filesystem::path>& path) {
  if (!path) return json::Value();
  if (!is_valid_utf8(path->native())) return Error{kAnswerPathNotUtf8};
  return json::Value::string(path->native());
}

Result<json::Value> usage_answer(const Usage& usage) {
  return answer_of([&](json::Writer& w) { serialize_usage(w, usage); });
}

Result<json::Value> chain_value(const Chain& chain) {
  return answer_of([&](json::Writer& w) { write_chain(w, chain); });
}

Result<json::Value> chain_list_value(const std::vector<Chain>& chains) {
  json::Value::Items items;
  for (const Chain& chain : chains) {
    LW_ASSIGN_OR_RETURN(json::Value value, chain_value(chain));
    items.push_back(std::move(value));
  }
  return json::Value::array(std::move(items));
}

Result<json::Value> organization_answer(const Organization& organization) {
  return element_of([&](json::Writer& w) { write_snapshot_organizations(w, {organization}); });
}

Result<json::Value> kimi_account_answer(const KimiAccount& account) {
  return element_of([&](json::Writer& w) { write_snapshot_kimi_accounts(w, {account}); });
}

Result<json::Value> group_value(const Project& project) {
  return answer_of([&](json::Writer& w) { write_project_wire(w, project_to_wire(project)); });
}

json::Value backup_entry_answer(const BackupEntry& entry) {
  return json::Value::object({
      {"accounts", json::Value::unsigned_integer(entry.accounts)},
      {"created_at", json::Value::signed_integer(entry.created_at)},
      {"file", json::Value::string(entry.file)},
      {"missing", json::Value::unsigned_integer(entry.missing)},
      {"openable", json::Value::boolean(entry.openable)},
      {"own", json::Value::boolean(entry.own)},
  });
}

json::Value backup_entries_json(const std::vector<BackupEntry>& entries) {
  json::Value::Items items;
  for (const BackupEntry& entry : entries) items.push_back(backup_entry_answer(entry));
  return json::Value::array(std::move(items));
}

}  // namespace lanternwick
