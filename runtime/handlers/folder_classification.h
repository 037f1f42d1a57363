// Folder classification for project suggestions: whether exactly one group claims a folder (a
// worktree or another clone of the group's repository, or a repository of an owner the group
// watches), decided by the attribution rules on a document built from the folder's git facts,
// the home folder, the scratch roots and every group; and, for a folder nothing claims, the
// judgement of the repository it lies in. Also the group repositories the classification
// compares against, built fresh or through a 30-second cache for the operation runner's check.
// Thread-safety: any thread; the calls read files and belong on the blocking bridge. The cache
// has one mutex, held only to compare or store, never while the list is built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/programs/repository_folders.h"
#include "core/records/snapshot.h"
#include "core/rules/project_suggestions.h"

namespace lanternwick {

// One repository folder of a group that is not the pay-per-token group.
struct GroupRepository {
  std::string pool;
  std::string folder;
  GitLocation git;
};

std::vector<GroupRepository> collect_group_repositories(const Snapshot& snapshot);
std::vector<GroupRepository> cached_group_repositories(const Snapshot& snapshot);

// What became of a folder; the word and sentence of each (none for "suggested").
enum class SuggestionOutcome : uint8_t { suggested, waiting, declined, in_project, unassigned, not_ours, full };
std::string_view suggestion_outcome_word(SuggestionOutcome outcome);
std::string_view suggestion_outcome_sentence(SuggestionOutcome outcome);
SuggestionOutcome outcome_of(SuggestionDecision decision);

struct FolderClassification {
  SuggestionOutcome outcome = SuggestionOutcome::not_ours;  // in_project, not_ours, or suggested (a claim)
  // With not_ours: false only for a git repository whose origin is missing or not recognized.
  bool settled_for_good = true;
  std::optional<ClaimedFolder> claim;
};
FolderClassification classify_folder(const Snapshot& snapshot, const std::vector<GroupRepository>& repositories,
                                     const std::string& folder);

// For a folder that nothing claims: in_project, not_ours, waiting, declined or unassigned, by the
// repository it lies in; the suggestions file's read error otherwise.
Result<SuggestionOutcome> classify_enclosing_repository(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                                        const std::vector<GroupRepository>& repositories,
                                                        const std::string& folder);

}  // namespace lanternwick
