// Which folders on this computer route to which group (pool): the folder table the local proxy
// keeps, and the list of folders that get a route of their own.
// - `scan_folder_route`: for every stored group the pool its folders route to (its own pool when
//   it is off or has a ready Claude account; else, for a group of no organization, "default"
//   when that has one; else none), only folders that exist as directories, plus the git
//   worktrees of those folders that the same group holds. One route per path text: a group's own
//   route beats a fallback to "default", both beat an off group's; sorted by path components.
// - `project_folder_report`: every folder of every group with the group's pool, joined with the
//   routes above (UTF-8 paths only), sorted as bytes, exact repeats removed.
// - `codex_folder_routes` and `group_route_folder`: the folders Codex's route serves, and the one
//   folder a group's capability is given for.
// None changes anything; folders, repositories and worktrees that cannot be read are left out.
// Thread-safety: pure functions of the snapshot copy and the file system; they read folders and
// small files, so asynchronous code runs them through the bridge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/snapshot.h"

namespace lanternwick {

struct FolderRoute {
  std::string path;  // as stored, or a worktree's canonical folder; may be non-UTF-8 in a scan
  std::string pool;
  friend bool operator==(const FolderRoute&, const FolderRoute&) = default;
};

// At most this many entries of a repository's "worktrees" folder are looked at.
inline constexpr size_t kMaxWorktreeEntries = 1024;

std::vector<FolderRoute> scan_folder_route(const Snapshot& snapshot);
std::vector<FolderRoute> project_folder_report(const Snapshot& snapshot);

// The folders of Codex's route by project folder: the groups in a stable order (on before off;
// with organizations in the store, groups of none first), each with a first enabled Codex account
// it may use (its own, or one shared into it whose own group is on, that the group does not
// refuse), gives its folders not claimed yet, as exact texts.
std::vector<FolderRoute> codex_folder_routes(const Snapshot& snapshot);

// The folder whose capability a shell outside the group's folders is given for the group `pool`:
// the first folder Claude Code's route gives the group, else the first Codex's route gives it;
// UTF-8 paths only. None when no folder routes to the group.
std::optional<std::string> group_route_folder(const Snapshot& snapshot, const std::string& pool);

}  // namespace lanternwick
