// The folder scan for project suggestions: on every monitor pass it lists the parent folders of
// the groups' folders (new sibling repositories) and the "worktrees" folders of their
// repositories (new linked worktrees), each only when its modification time changed, and returns
// the candidate folders to probe. Its cache (`SuggestionScan`) lives as long as the service and is
// emptied whenever the groups' fingerprint changes. It never writes a file or logs.
// Thread-safety: the caller holds the scan lock around `scan_recent_folders`; the calls read the
// file system and belong on the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/snapshot.h"
#include "platform/files.h"
#include "runtime/state/project_watch_state.h"

namespace lanternwick {

// A 64-bit fingerprint of the groups' ids, folders and sources, in order (not their names).
uint64_t groups_fingerprint(const std::vector<Project>& groups);

// The modification time of the git "config" of the folder's repository; none without one.
std::optional<platform::FileTime> repository_config_time(const std::string& folder);

// Sorted, without repeats; empty (and the cache untouched) without groups.
std::vector<std::string> scan_recent_folders(SuggestionScan& scan, const std::vector<Project>& groups, int64_t now);

// The normal text of a path: no doubled or trailing separators, so texts compare as paths do.
std::string path_key(const std::string& path);

}  // namespace lanternwick
