#include "core/external/item_size.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Mutex& keychain_record_mutex() {
  static Mutex mutex;
  return mutex;
}

std::string record_path(const std::filesystem::path& data_dir) { return (data_dir / kKeychainTooLargeFile).string(); }

// The member `key` of an object read with its repeated keys kept: none when absent, and a
// second occurrence spoils the whole record.
struct Lookup {
  const json::Value* value = nullptr;
  bool repeated = false;
};
Lookup member(const json::Value& object, std::string_view key) {
  Lookup found;
  for (const auto& [name, value] : object.members()) {
    if (name != key) continue;
    if (found.value != nullptr) found.repeated = true;
    found.value = &value;
  }
  return found;
}

std::optional<KeychainRefusal> parse_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : entry.members()) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
    seen.push_back(name);
  }
  const json::Value* item = entry.find("item");
  const json::Value* during = entry.find("during");
  const json::Value* at = entry.find("at");
  if (item == nullptr || !item->is_string() || during == nullptr || !during->is_string() || at == nullptr) {
    return std::nullopt;
  }
  KeychainRefusal record{.item = item->as_string(), .during = during->as_string()};
  if (!at->is_integer() || !at->get_i64(record.at)) return std::nullopt;
  for (auto [key, slot] : {std::pair{"stamp", &record.stamp}, std::pair{"version", &record.version}}) {
    const json::Value* value = entry.find(key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return std::nullopt;
    *slot = value->as_string();
  }
  return record;
}

// The word a logged value is reduced to.
std::string_view known_word(std::string_view text) {
  for (std::string_view word : {"launch", "switch", "renewal", "ordinary", "launch_copy"}) {
    if (text == word) return word;
  }
  return "other";
}

}  // namespace

std::vector<KeychainRefusal> read_keychain_too_large(const std::filesystem::path& data_dir) {
  auto fd = open_private_read(record_path(data_dir));
  if (!fd.ok()) return {};
  auto bytes = read_private_fd(std::move(*fd), kKeychainTooLargeLimit);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return {};
  auto parsed = json::read_strict(*bytes);
  if (!parsed.ok()) return {};
  const json::Value* items = nullptr;
  if (parsed->is_object()) {
    const Lookup found = member(*parsed, "items");
    if (found.repeated) return {};
    items = found.value;
  }
  if (items == nullptr || !items->is_array()) return {};
  std::vector<KeychainRefusal> records;
  for (const json::Value& entry : items->items()) {
    auto record = parse_entry(entry);
    if (!record) return {};
    records.push_back(std::move(*record));
  }
  return records;
}

Status write_keychain_too_large(const std::filesystem::path& data_dir, const std::vector<KeychainRefusal>& records) {
  if (records.empty()) {
    (void)platform::remove_file(record_path(data_dir));
    return Status();
  }
  json::Value::Items items;
  for (const KeychainRefusal& r : records) {
    json::Value::Members entry{{"item", json::Value::string(r.item)},
                               {"during", json::Value::string(r.during)},
                               {"at", json::Value::signed_integer(r.at)}};
    if (r.stamp) entry.push_back({"stamp", json::Value::string(*r.stamp)});
    if (r.version) entry.push_back({"version", json::Value::string(*r.version)});
    items.push_back(json::Value::object(std::move(entry)));
  }
  const json::Value file = json::Value::object({{"items", json::Value::array(std::move(items))}});
  return write_private_file(record_path(data_dir), json::write_value(file));
}

Status record_keychain_too_large(const std::filesystem::path& data_dir, std::string_view item,
                                 std::string_view during, int64_t at, const std::optional<std::string>& stamp,
                                 std::string_view version) {
  Status written;
  {
    MutexLock lock(keychain_record_mutex());
    std::vector<KeychainRefusal> records = read_keychain_too_large(data_dir);
    for (const KeychainRefusal& r : records) {
      if (r.item == item && r.during == during && r.stamp == stamp && r.version == version) return Status();
    }
    std::erase_if(records, [&](const KeychainRefusal& r) { return r.item == item; });
    records.push_back({.item = std::string(item), .during = std::string(during), .at = at, .stamp = stamp,
                       .version = std::string(version)});
    written = write_keychain_too_large(data_dir, records);
  }
  // The refusal is logged even when its record could not be written.
  log_event("keychain_too_large", {{"item", known_word(item)}, {"during", known_word(during)}});
  return written;
}

Status clear_keychain_too_large(const std::filesystem::path& data_dir, std::string_view item) {
  MutexLock lock(keychain_record_mutex());
  std::vector<KeychainRefusal> records = read_keychain_too_large(data_dir);
  if (std::erase_if(records, [&](const KeychainRefusal& r) { return r.item == item; }) == 0) return Status();
  return write_keychain_too_large(data_dir, records);
}

size_t trim_keychain_too_large(const std::filesystem::path& data_dir, std::string_view version) {
  size_t dropped = 0;
  {
    MutexLock lock(keychain_record_mutex());
    std::vector<KeychainRefusal> records = read_keychain_too_large(data_dir);
    dropped = std::erase_if(records, [&](const KeychainRefusal& r) { return r.version != version; });
    if (dropped == 0) return 0;
    (void)write_keychain_too_large(data_dir, records);
  }
  log_event("keychain_too_large_reset", {{"dropped", static_cast<int64_t>(dropped)}});
  return dropped;
}

}  // namespace lanternwick
