// The root index: every folder that statistics see (a tally's folder, a worktree, a clone, a
// subfolder of a checkout) mapped to one repository key, and every key to a display name, so that
// the work in one repository is counted and shown together. The key of a repository is its
// normalized origin remote, else its root folder. Built afresh for each use from the store's
// groups, then extended with the caller's own folders on a copy; nothing of it is written to disk.
// Thread-safety: the index is a plain value owned by its caller. Building it reads git files:
// run it on a blocking thread (the bridge), never on a loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/policy_records.h"

namespace lanternwick {

struct RootIndex {
  std::unordered_map<std::string, std::string> folder_aliases;  // folder -> repository key
  std::unordered_map<std::string, std::string> root_names;      // repository key -> display name
};

// No deadline: the build runs to its end.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

// The roots of every group's folders, in store order: each root's folder and derived folders
// alias its key (a later group wins), the first root of a key names it, and names that two keys
// share get their owner added ("widget (acme)"). Groups after `until` has passed are left out.
RootIndex collect_project_roots(const std::vector<Project>& groups,
                                std::chrono::steady_clock::time_point until = kNoDeadline);

// Extends the index with `folders`: an absolute folder it does not know takes the key of the
// nearest folder at or above it (at most 32 folders tested) that holds a ".git" entry, when that
// repository is known or has a remote. Nothing is renamed here; folders past `until` are skipped.
void walk_project_roots(RootIndex& index, const std::vector<std::string>& folders,
                        std::chrono::steady_clock::time_point until = kNoDeadline);

// The folder key: empty for an empty folder, else the folder's alias, else the folder itself.
std::string lookup_folder_alias(const RootIndex& index, const std::string& folder);
// The key's recorded display name, when there is one.
std::optional<std::string> statistics_lookup_name(const RootIndex& index, const std::string& key);
// `name` when given; else the key's recorded name; none for an empty key; else its last path
// component (trailing slashes and backslashes dropped; "/" gives the empty text).
std::optional<std::string> folder_display_name(const std::optional<std::string>& name, const RootIndex& index,
                                               const std::string& key);

}  // namespace lanternwick
