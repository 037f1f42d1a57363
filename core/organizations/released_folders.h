// Folders released from a group ("released-folders.json"): for seven days after a folder leaves a
// group, the route capability its Claude settings may still carry for that group is admitted on
// that group's route for the group that holds the folder now ("default" when none does). Each
// run drops stale records, adds the new releases, saves only when the list changed and answers,
// per released group, the (capability, current group) pairs the proxy keeps.
// Thread-safety: no state; blocks on the file system. The route writer is the only writer; the
// proxy's route tables read the file with `peek_released_folders`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/credentials/proxy_capabilities.h"
#include "core/organizations/folder_routes.h"

namespace lanternwick {

inline constexpr char kReleasedFoldersFile[] = "released-folders.json";
inline constexpr int64_t kReleaseLifeSeconds = 604'800;
inline constexpr int64_t kReleaseFutureSlackSeconds = 60;
inline constexpr size_t kMostReleasedFolders = 4096;

struct ReleasedFolder {
  std::string folder;
  std::string pool;  // the group it left
  int64_t at = 0;
  friend bool operator==(const ReleasedFolder&, const ReleasedFolder&) = default;
};

struct ReleasedCapability {
  std::string capability;
  std::string current_group;
  friend bool operator==(const ReleasedCapability&, const ReleasedCapability&) = default;
};

using ReleasedCapabilities = std::map<std::string, std::vector<ReleasedCapability>>;

// The records younger than seven days, at most 60 s ahead, whose folder is not back in the group
// it left (judged by the first current route of the same folder text).
std::vector<ReleasedFolder> recent_releases(const std::vector<ReleasedFolder>& records,
                                            const std::vector<FolderRoute>& routes, int64_t now);

// The folder capability of `folder` under `pool`: the folder digest of the group capability.
std::string folder_capability(std::string_view token, std::string_view pool, const PoolSalts& salts,
                              std::string_view folder);

ReleasedCapabilities released_folders(const std::filesystem::path& data_folder,
                                      const std::vector<std::pair<std::string, std::string>>& releases,
                                      const std::vector<FolderRoute>& routes, std::string_view token,
                                      const PoolSalts& salts, int64_t now);

// The same answer without writing the file: the releases the route writer has yet to record, as
// if it recorded them at `now`.
ReleasedCapabilities peek_released_folders(const std::filesystem::path& data_folder,
                                           const std::vector<std::pair<std::string, std::string>>& releases,
                                           const std::vector<FolderRoute>& routes, std::string_view token,
                                           const PoolSalts& salts, int64_t now);

}  // namespace lanternwick
