#include "core/sessions/dispatch_records.h"

#include <algorithm>
#include <optional>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kMaxFile = 65536;

std::optional<DispatchRecord> record_of(const json::Value& entry) {
  const json::Value* id = nullptr;
  const json::Value* deadline = nullptr;
  if (entry.is_object()) {
    if (entry.count("launch_id") != 1 || entry.count("deadline") != 1) return std::nullopt;
    id = entry.find("launch_id");
    deadline = entry.find("deadline");
  } else if (entry.is_array() && entry.items().size() == 2) {
    id = &entry.items()[0];
    deadline = &entry.items()[1];
  } else {
    return std::nullopt;
  }
  DispatchRecord record;
  if (!id->is_string() || !deadline->get_i64(record.deadline)) return std::nullopt;
  record.launch_id = id->as_string();
  return record;
}

// Drops every record of the launch; true when one was there.
bool drop(std::vector<DispatchRecord>& records, std::string_view launch_id) {
  const auto removed = std::remove_if(records.begin(), records.end(),
                                      [launch_id](const DispatchRecord& r) { return r.launch_id == launch_id; });
  const bool any = removed != records.end();
  records.erase(removed, records.end());
  return any;
}

}  // namespace

Mutex& dispatch_records_lock() {
  static auto* lock = new Mutex();
  return *lock;
}

std::filesystem::path dispatch_records_path(const std::filesystem::path& data_folder) {
  return data_folder / "dispatches.json";
}

std::vector<DispatchRecord> parse_dispatch_records(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value.ok() || !value->is_array()) return {};
  std::vector<DispatchRecord> records;
  for (const json::Value& entry : value->items()) {
    std::optional<DispatchRecord> record = record_of(entry);
    if (!record) return {};
    records.push_back(std::move(*record));
  }
  return records;
}

std::string dispatch_records_json(const std::vector<DispatchRecord>& records) {
  json::Value list = json::Value::array();
  for (const DispatchRecord& r : records) {
    list.items().push_back(json::Value::object({{"launch_id", json::Value::string(r.launch_id)},
                                                {"deadline", json::Value::signed_integer(r.deadline)}}));
  }
  return json::write_value(list);
}

std::vector<DispatchRecord> read_dispatch_records(const std::filesystem::path& data_folder) {
  auto text = read_private_file(dispatch_records_path(data_folder).string(), kMaxFile);
  if (!text.ok()) return {};
  return parse_dispatch_records(*text);
}

void write_dispatch_records(const std::filesystem::path& data_folder, const std::vector<DispatchRecord>& records) {
  const std::string path = dispatch_records_path(data_folder).string();
  if (records.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  (void)write_private_file(path, dispatch_records_json(records));
}

void record_dispatch(const std::filesystem::path& data_folder, std::string_view launch_id, int64_t deadline) {
  MutexLock lock(dispatch_records_lock());
  std::vector<DispatchRecord> records = read_dispatch_records(data_folder);
  drop(records, launch_id);
  records.push_back(DispatchRecord{std::string(launch_id), deadline});
  write_dispatch_records(data_folder, records);
}

void forget_dispatch(const std::filesystem::path& data_folder, std::string_view launch_id) {
  MutexLock lock(dispatch_records_lock());
  std::vector<DispatchRecord> records = read_dispatch_records(data_folder);
  if (drop(records, launch_id)) write_dispatch_records(data_folder, records);
}

}  // namespace lanternwick
