// The window's group and repository commands: the map of repositories on disk, the statistics of
// the last days, the Codex route, balancing between groups, removing and switching groups,
// moving a repository root, adding accounts to a group, and each group's repository roots.
// `balance` reads its arguments and asks only for the status when none of them changes
// anything. `project_roots` reads the snapshot through the service, then walks every group's
// folders for repository roots on the blocking pool; its answer is one list of roots per group.
// Thread-safety: the builders are pure; the walk runs on its own copy of the groups' folders.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kProjectFoldersUnread[] = "Project folders could not be read.";

std::span<const CommandRow> project_command_rows();

// The groups of a snapshot answer, in order: each element's "pool" (empty when not a string) and
// the strings of its "folders"; an answer without a "projects" array gives none.
std::vector<std::pair<std::string, std::vector<std::string>>> snapshot_group_folders(const json::Value& snapshot);

// One member per group, named by its pool (a later group of the same pool replaces an earlier):
// the repository roots below its folders with their derived folders.
json::Value project_roots_answer(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups);

}  // namespace lanternwick
