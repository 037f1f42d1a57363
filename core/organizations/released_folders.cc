#include "core/organizations/released_folders.h"

#include <optional>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/digest_names.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

constexpr uint64_t kReleasedLimit = 2 * 1024 * 1024;

std::optional<std::vector<ReleasedFolder>> parse_records(std::string_view text) {
  auto tree = json::read_strict(text);
  if (!tree.ok() || !tree->is_array()) return std::nullopt;
  std::vector<ReleasedFolder> records;
  for (const json::Value& item : tree->items()) {
    if (!item.is_object() || item.members().size() != 3) return std::nullopt;
    const json::Value* folder = item.find("folder");
    const json::Value* pool = item.find("pool");
    const json::Value* at = item.find("at");
    ReleasedFolder record;
    if (folder == nullptr || !folder->is_string() || pool == nullptr || !pool->is_string() || at == nullptr ||
        !at->get_i64(record.at) || json::has_repeated_key(item)) {
      return std::nullopt;
    }
    record.folder = folder->as_string();
    record.pool = pool->as_string();
    records.push_back(std::move(record));
  }
  return records;
}

std::string records_text(const std::vector<ReleasedFolder>& records) {
  json::Writer w;
  w.begin_array();
  for (const ReleasedFolder& r : records) {
    w.begin_object().key("folder").string(r.folder).key("pool").string(r.pool).key("at").integer(r.at).end_object();
  }
  w.end_array();
  return std::move(w).take();
}

const FolderRoute* first_route_of(const std::vector<FolderRoute>& routes, const std::string& folder) {
  for (const FolderRoute& r : routes) {
    if (r.path == folder) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<ReleasedFolder> recent_releases(const std::vector<ReleasedFolder>& records,
                                            const std::vector<FolderRoute>& routes, int64_t now) {
  std::vector<ReleasedFolder> kept;
  for (const ReleasedFolder& r : records) {
    // Subtractions in 128 bits: a stored time may be anything a signed 64-bit number holds.
    const __int128 age = static_cast<__int128>(now) - r.at;
    if (age >= kReleaseLifeSeconds) continue;
    if (static_cast<__int128>(r.at) > static_cast<__int128>(now) + kReleaseFutureSlackSeconds) continue;
    const FolderRoute* route = first_route_of(routes, r.folder);
    if (route != nullptr && route->pool == r.pool) continue;
    kept.push_back(r);
  }
  return kept;
}

std::string folder_capability(std::string_view token, std::string_view pool, const PoolSalts& salts,
                              std::string_view folder) {
  std::optional<std::string> salt;
  if (auto it = salts.find(std::string(pool)); it != salts.end()) salt = it->second;
  return folder_digest_name(folder, pool_digest_name(token, pool, salt));
}

namespace {

// The kept records of the file with `releases` added at `now` (a repeated folder and group once,
// at its newest time), and what the file held.
struct ReleaseList {
  std::vector<ReleasedFolder> read;
  std::vector<ReleasedFolder> list;
};

ReleaseList release_list(const std::string& path, const std::vector<std::pair<std::string, std::string>>& releases,
                         const std::vector<FolderRoute>& routes, int64_t now) {
  ReleaseList out;
  if (Result<std::string> text = read_private_file(path, kReleasedLimit); text.ok()) {
    if (auto parsed = parse_records(*text)) out.read = std::move(*parsed);
  }
  out.list = recent_releases(out.read, routes, now);
  for (const auto& release : releases) {
    const std::string& folder = release.first;
    const std::string& pool = release.second;
    std::erase_if(out.list, [&](const ReleasedFolder& r) { return r.folder == folder && r.pool == pool; });
    out.list.push_back(ReleasedFolder{folder, pool, now});
  }
  if (out.list.size() > kMostReleasedFolders) out.list.erase(out.list.begin(), out.list.end() - kMostReleasedFolders);
  return out;
}

ReleasedCapabilities capabilities_of(const std::vector<ReleasedFolder>& list, const std::vector<FolderRoute>& routes,
                                     std::string_view token, const PoolSalts& salts) {
  ReleasedCapabilities result;
  for (const ReleasedFolder& r : list) {
    const FolderRoute* route = first_route_of(routes, r.folder);
    result[r.pool].push_back(
        ReleasedCapability{folder_capability(token, r.pool, salts, r.folder), route ? route->pool : "default"});
  }
  return result;
}

}  // namespace

ReleasedCapabilities released_folders(const std::filesystem::path& data_folder,
                                      const std::vector<std::pair<std::string, std::string>>& releases,
                                      const std::vector<FolderRoute>& routes, std::string_view token,
                                      const PoolSalts& salts, int64_t now) {
  const std::string path = (data_folder / kReleasedFoldersFile).string();
  const ReleaseList releases_now = release_list(path, releases, routes, now);
  if (releases_now.list != releases_now.read) (void)write_private_file(path, records_text(releases_now.list));
  return capabilities_of(releases_now.list, routes, token, salts);
}

ReleasedCapabilities peek_released_folders(const std::filesystem::path& data_folder,
                                           const std::vector<std::pair<std::string, std::string>>& releases,
                                           const std::vector<FolderRoute>& routes, std::string_view token,
                                           const PoolSalts& salts, int64_t now) {
  const std::string path = (data_folder / kReleasedFoldersFile).string();
  return capabilities_of(release_list(path, releases, routes, now).list, routes, token, salts);
}

}  // namespace lanternwick
