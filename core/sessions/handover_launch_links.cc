#include "core/sessions/handover_launch_links.h"

#include <optional>

#include "base/mutex.h"
#include "core/sessions/launch_records.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

bool string_member_is(const json::Value& object, std::string_view key, std::string_view want) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() && found->as_string() == want;
}

const json::Value* continued_as(const json::Value& record) {
  const json::Value* as = record.is_object() ? record.find("continued_as") : nullptr;
  return as != nullptr && as->is_object() ? as : nullptr;
}

// Reads `id` afresh and writes it back with `key` set to `value`; a failure changes nothing.
void set_on_record(const fs::path& data_dir, std::string_view id, std::string_view key, json::Value value) {
  std::optional<json::Value> record = read_launch_record(data_dir, id);
  if (!record) return;
  json::put_member(*record, key, std::move(value));
  (void)write_launch_record(data_dir, id, *record);
}

}  // namespace

std::vector<std::pair<std::string, json::Value>> predecessor_launches(const fs::path& data_dir,
                                                                      std::string_view launch_id, const Clock& clock) {
  std::vector<std::pair<std::string, json::Value>> out;
  const std::optional<json::Value> record = read_launch_record(data_dir, launch_id);
  const json::Value* from = record ? record->find("continued_from") : nullptr;
  if (from != nullptr && from->is_array()) {
    for (const json::Value& id : from->items()) {
      if (!id.is_string()) continue;
      if (std::optional<json::Value> found = read_launch_record(data_dir, id.as_string())) {
        out.emplace_back(id.as_string(), std::move(*found));
      }
    }
    return out;
  }
  for (auto& [id, value] : list_launch_records(data_dir, clock)) out.emplace_back(id, std::move(value));
  return out;
}

void record_handover_launch(const fs::path& data_dir, std::string_view launch_id, std::string_view offer_id,
                            const Clock& clock) {
  MutexLock lock(launch_records_lock());
  set_on_record(data_dir, launch_id, "handover", json::Value::string(std::string(offer_id)));
  for (const auto& [id, record] : predecessor_launches(data_dir, launch_id, clock)) {
    const json::Value* as = continued_as(record);
    if (as == nullptr || !string_member_is(*as, "kind", "launch") || !string_member_is(*as, "id", launch_id)) continue;
    set_on_record(data_dir, id, "continued_as",
                  json::Value::object({{"kind", json::Value::string("handover")},
                                       {"id", json::Value::string(std::string(offer_id))},
                                       {"launch_id", json::Value::string(std::string(launch_id))}}));
    return;
  }
}

}  // namespace lanternwick
