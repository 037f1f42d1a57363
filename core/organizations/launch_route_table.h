// The launch route table ("launch-route.json"): the folders the person moved from a route pinned
// in their own Claude settings to the launch route, where every launched agent is pointed at the
// local proxy by the launch itself; or every folder at once ("all"). Read strictly: an unknown or
// repeated key, a wrong type or a version other than 1 reads as the empty table. Saved compactly
// through the private file write; an empty table with "all" false removes the file.
// Thread-safety: no state; every call but the pure ones blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kLaunchRouteFile[] = "launch-route.json";
inline constexpr size_t kMostLaunchRouteFolders = 4096;

namespace launch_route_message {
inline constexpr char kTooMany[] = "Too many folders for the launch route choice.";
inline constexpr char kUnsaved[] = "Could not save the launch route choice.";
}  // namespace launch_route_message

struct MovedFolder {
  std::string folder;
  int64_t at = 0;
  friend bool operator==(const MovedFolder&, const MovedFolder&) = default;
};

struct LaunchRouteChoice {
  uint32_t version = 0;
  bool all = false;
  std::vector<MovedFolder> folders;
  friend bool operator==(const LaunchRouteChoice&, const LaunchRouteChoice&) = default;
};

// Never fails: a missing, unsafe, oversized (over 1 MiB) or malformed file is the empty table.
LaunchRouteChoice load_launch_routes(const std::filesystem::path& data_folder);
Status save_launch_routes(const std::filesystem::path& data_folder, const LaunchRouteChoice& choice);

// Appends each folder not listed yet with `at` = now (a true `all` stays true); more than 4096
// entries fail with kTooMany and save nothing.
Result<LaunchRouteChoice> add_launch_route_folders(const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& folders, bool all, int64_t now);
// With `all`: empties the list and clears "all". Otherwise drops the entries naming one of the
// folders exactly, keeping "all".
Result<LaunchRouteChoice> remove_launch_route_folders(const std::filesystem::path& data_folder,
                                                      const std::vector<std::string>& folders, bool all);

// {"all": ..., "folders": [{"at": ..., "folder": ...}, ...]}.
json::Value launch_route_choice_json(const LaunchRouteChoice& choice);

// True when "all" is set or `folder` is, by whole components, one of the listed folders or below it.
bool folder_filter_accepts(const LaunchRouteChoice& choice, std::string_view folder);

// The folders of the (folder, group) pairs the table covers, in pair order; non-UTF-8 folders left out.
std::vector<std::string> folders_under_choice(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              const LaunchRouteChoice& choice);

}  // namespace lanternwick
