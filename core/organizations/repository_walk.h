// The walk that finds the git repositories below a few search folders: breadth first, at most
// three levels below each search folder, never through a link or into a hidden, dependency or
// build folder, and never into a repository found below a search folder; with each
// repository's remote, branch, submodules and the groups that hold it. Changes nothing.
// Thread-safety: no state; any thread. Blocking (reads the file system): run it on the bridge.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

struct WalkEntry {
  std::string folder;
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<std::string> pool;     // the group that holds the folder
  std::optional<std::string> project;  // that group's name
  std::optional<std::string> place;    // "folder" or "inside"
  std::vector<std::pair<std::string, std::string>> groups;  // every holding group: pool, name
  std::optional<std::string> module_of;
};

struct RepositoryWalk {
  std::vector<std::string> under;
  std::vector<WalkEntry> repositories;
  bool truncated = false;
  // A folder the walk entered could not be listed (not merely gone meanwhile): what it found is
  // not the whole answer. The walk goes on past it for the callers that take what there is.
  bool unreadable = false;
};

struct WalkLimits {
  size_t folders = 20000;
  size_t repositories = 2000;
};

RepositoryWalk walk_repository_folders(const std::vector<std::string>& search, const Snapshot& snapshot,
                                       const WalkLimits& limits = {});

// {"under", "repositories", "truncated"}, every object's keys in ascending byte order.
json::Value repository_walk_json(const RepositoryWalk& walk);

}  // namespace lanternwick
