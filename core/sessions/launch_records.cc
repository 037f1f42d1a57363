#include "core/sessions/launch_records.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "base/guarded.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/sessions/person_files.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRecordLimit = 64u << 10;
constexpr uint64_t kListedRecordLimit = 256u << 10;
constexpr size_t kRecordCacheCap = 8192;
constexpr size_t kListingCacheCap = 64;
constexpr int64_t kSettledNs = 60'000'000'000;
constexpr int64_t kQuietFolderNs = 2'000'000'000;

struct CachedRecord {
  FileStamp stamp;
  json::Value record;
};

struct CachedListing {
  FileStamp folder;
  std::unordered_map<std::string, FileStamp> records;
};

Guarded<std::unordered_map<std::string, CachedRecord>>& record_cache() {
  static auto* cache = new Guarded<std::unordered_map<std::string, CachedRecord>>();
  return *cache;
}

Guarded<std::unordered_map<std::string, CachedListing>>& listing_cache() {
  static auto* cache = new Guarded<std::unordered_map<std::string, CachedListing>>();
  return *cache;
}

FileStamp stamp_of(const platform::FileStatus& status) {
  return FileStamp{status.modified_ns, status.device,        status.inode,           status.size,
                   status.mode,        status.is_regular(), status.modified.seconds, status.modified.nanoseconds};
}

std::optional<FileStamp> link_stamp(const fs::path& path) {
  platform::OsResult<platform::FileStatus> status = platform::link_status(path.string());
  if (!status.ok()) return std::nullopt;
  return stamp_of(*status);
}

std::optional<json::Value> cached_record(const fs::path& path, const FileStamp& stamp) {
  return record_cache().with([&](auto& cache) -> std::optional<json::Value> {
    auto hit = cache.find(path.string());
    if (hit == cache.end() || !(hit->second.stamp == stamp)) return std::nullopt;
    return hit->second.record;
  });
}

void cache_record(const fs::path& path, const FileStamp& stamp, const json::Value& record) {
  record_cache().with([&](auto& cache) {
    if (!cache.contains(path.string()) && cache.size() >= kRecordCacheCap) cache.clear();
    cache[path.string()] = CachedRecord{stamp, record};
  });
}

void forget_record(const fs::path& path) {
  record_cache().with([&](auto& cache) { cache.erase(path.string()); });
}

std::optional<json::Value> parse(std::string_view bytes) {
  Result<json::Value> value = json::read_strict(bytes);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The whole of a listed record file, through no link and only from a regular file of at most
// `limit` bytes; none otherwise. Owner and mode are not judged: this is the listing's broad read.
std::optional<std::string> read_listed_file(const fs::path& path, uint64_t limit) {
  return read_regular_file(path.string(), limit, false);
}

void sort_keys(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.items()) sort_keys(item);
  } else if (value.is_object()) {
    json::Value::Members& members = value.members();
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (json::Member& member : members) sort_keys(member.value);
  }
}

int64_t now_ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

bool valid_workflow_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string launch_file_json(const json::Value& value) {
  json::Value sorted = value;
  sort_keys(sorted);
  return json::write_value(sorted);
}

Mutex& launch_records_lock() {
  static auto* lock = new Mutex();
  return *lock;
}

fs::path launch_record_path(const fs::path& data_folder, std::string_view id) {
  return data_folder / "launches" / (std::string(id) + ".json");
}

std::optional<json::Value> read_launch_record(const fs::path& data_folder, std::string_view id) {
  if (!valid_short_id(id)) return std::nullopt;
  const fs::path path = launch_record_path(data_folder, id);
  std::optional<FileStamp> stamp = link_stamp(path);
  if (stamp && !stamp->regular) stamp.reset();
  if (stamp) {
    if (std::optional<json::Value> hit = cached_record(path, *stamp)) return hit;
  }
  Result<std::string> bytes = read_private_file(path.string(), kRecordLimit);
  std::optional<json::Value> record = bytes.ok() ? parse(bytes.value()) : std::nullopt;
  if (!record || !record->is_object()) {
    forget_record(path);
    return std::nullopt;
  }
  if (stamp) {
    cache_record(path, *stamp, *record);
  } else {
    forget_record(path);
  }
  return record;
}

Status write_launch_record(const fs::path& data_folder, std::string_view id, const json::Value& value) {
  LW_RETURN_IF_ERROR(ensure_private_dir((data_folder / "launches").string()));
  return write_private_file(launch_record_path(data_folder, id).string(), launch_file_json(value));
}

std::vector<ListedLaunch> list_launches(const fs::path& data_folder, const Clock& clock) {
  const int64_t now = now_ns(clock);
  const fs::path folder = data_folder / "launches";
  const std::string key = folder.string();
  platform::OsResult<platform::FileStatus> folder_status = platform::file_status(key);
  if (!folder_status.ok()) {
    listing_cache().with([&](auto& cache) { cache.erase(key); });
    return {};
  }
  const FileStamp folder_stamp = stamp_of(*folder_status);
  std::optional<CachedListing> cached = listing_cache().with([&](auto& cache) -> std::optional<CachedListing> {
    auto hit = cache.find(key);
    if (hit == cache.end()) return std::nullopt;
    return hit->second;
  });
  auto settled = [now](const FileStamp& stamp) { return stamp.modified_ns <= now - kSettledNs; };

  CachedListing fresh{folder_stamp, {}};
  if (cached && cached->folder == folder_stamp && folder_stamp.modified_ns <= now - kQuietFolderNs) {
    for (const auto& [id, stamp] : cached->records) {
      if (settled(stamp)) {
        fresh.records[id] = stamp;
      } else if (std::optional<FileStamp> again = link_stamp(folder / (id + ".json"))) {
        fresh.records[id] = *again;
      }
    }
  } else {
    platform::OsResult<std::vector<platform::FolderEntry>> entries = platform::folder_entries(key);
    if (!entries.ok()) {
      // A folder that cannot be read now lists nothing, but the next listing reads it again.
      listing_cache().with([&](auto& cache) { cache.erase(key); });
      return {};
    }
    for (const platform::FolderEntry& entry : *entries) {
      const std::string& name = entry.name;
      if (name.size() < 5 || !name.ends_with(".json") || !is_valid_utf8(name)) continue;
      const std::string id = name.substr(0, name.size() - 5);
      // A settled record the cache knows keeps its cached stamp while the folder still names the
      // same inode; only the others are stamped again.
      if (cached) {
        auto known = cached->records.find(id);
        if (known != cached->records.end() && known->second.inode == entry.inode && settled(known->second)) {
          fresh.records[id] = known->second;
          continue;
        }
      }
      if (std::optional<FileStamp> stamp = link_stamp(folder / name)) fresh.records[id] = *stamp;
    }
  }

  std::vector<ListedLaunch> listed;
  listed.reserve(fresh.records.size());
  for (const auto& [id, stamp] : fresh.records) listed.push_back(ListedLaunch{id, folder / (id + ".json"), stamp});
  listing_cache().with([&](auto& cache) {
    if (!cache.contains(key) && cache.size() >= kListingCacheCap) cache.clear();
    cache[key] = std::move(fresh);
  });
  return listed;
}

std::optional<json::Value> read_listed_launch(const fs::path& data_folder, const ListedLaunch& entry) {
  if (!valid_short_id(entry.id) || !entry.stamp.regular) return std::nullopt;
  if (std::optional<json::Value> hit = cached_record(entry.path, entry.stamp)) return hit;
  return read_launch_record(data_folder, entry.id);
}

std::map<std::string, json::Value> list_launch_records(const fs::path& data_folder, const Clock& clock) {
  std::map<std::string, json::Value> records;
  for (const ListedLaunch& entry : list_launches(data_folder, clock)) {
    if (std::optional<json::Value> record = read_listed_launch(data_folder, entry)) {
      records.emplace(entry.id, std::move(*record));
    }
  }
  return records;
}

std::vector<json::Value> launch_records_since(const fs::path& data_folder, int64_t since_secs, const Clock& clock) {
  std::vector<json::Value> values;
  for (const ListedLaunch& entry : list_launches(data_folder, clock)) {
    const FileStamp& stamp = entry.stamp;
    if (entry.id.empty() || !stamp.regular || stamp.size > kListedRecordLimit || stamp.modified_ns < 0) continue;
    if (stamp.modified_ns / 1'000'000'000 < since_secs) continue;
    const bool valid_id = valid_short_id(entry.id);
    if (valid_id) {
      if (std::optional<json::Value> hit = cached_record(entry.path, stamp)) {
        values.push_back(std::move(*hit));
        continue;
      }
    }
    std::optional<std::string> bytes = read_listed_file(entry.path, kListedRecordLimit);
    std::optional<json::Value> value = bytes ? parse(*bytes) : std::nullopt;
    if (!value) continue;
    if (valid_id && (stamp.mode & 077) == 0 && value->is_object() && stamp.size <= kRecordLimit) {
      cache_record(entry.path, stamp, *value);
    }
    values.push_back(std::move(*value));
  }
  return values;
}

fs::path workflow_launch_path(const fs::path& data_folder, std::string_view name) {
  return data_folder / "launches" / "by-workflow" / (std::string(name) + ".json");
}

std::optional<std::vector<std::string>> read_workflow_launch(const fs::path& data_folder, std::string_view name) {
  Result<std::string> bytes = read_private_file(workflow_launch_path(data_folder, name).string(), kRecordLimit);
  if (!bytes.ok()) return std::nullopt;
  std::optional<json::Value> index = parse(bytes.value());
  if (!index || !index->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json::Value& item : index->items()) {
    if (!item.is_string()) return std::nullopt;
    if (valid_short_id(item.as_string())) ids.push_back(item.as_string());
  }
  return ids;
}

}  // namespace lanternwick
