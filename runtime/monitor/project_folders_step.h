// The monitor pass's suggestions and settling step, which keeps the groups in line with the
// folders on disk: at most every 600 s it adds the waiting suggestions' folders to their groups
// (step lock "suggest_retry"), at most every 300 s it takes folders that vanished for 300 s out
// of their groups (step lock "vanish"), and on every pass it scans for new clones and worktrees
// beside the groups' folders and adds those a group claims ("suggest_found"); and the jobs: adding accepted
// folders (`settle_accepted_folders`) and removing gone ones (`remove_gone_folders`).
// Every group save applies a delta (these folders in, those out) to the group as committed,
// under the store's write lock, so a change an operation made meanwhile is kept.
// Events: "project_suggestion" ("found"/"added", "add" "refused" with a "reason" once per folder,
// "remember" "failed"), "project_folder_gone" ("kept_last" once per group, "refused", "removed").
// Thread-safety: the step runs on the monitor's task; the jobs are synchronous, run on the
// blocking bridge inside the step lock, and take the store's write lock and the suggestions
// file's leaf lock only inside their calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async_runtime.h"
#include "core/rules/project_suggestions.h"
#include "platform/files.h"
#include "runtime/handlers/folder_classification.h"
#include "runtime/monitor/pass_context.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr int64_t kSuggestRetryPeriod = 600;
inline constexpr int64_t kSuggestRetryTolerance = 1200;
inline constexpr int64_t kVanishPeriod = 300;
inline constexpr int64_t kVanishTolerance = 600;

// The word a refusal of adding a folder is logged with: "nested", "gone", "group_removed",
// "too_many_folders", "account_in_cli" or "other".
std::string_view add_refusal_reason(std::string_view message);

// Adds the suggestions' folders to the groups they name, one save per group (one folder at a time
// when that save fails), marks them added, logs each refusal once, and moves the project change
// counter when anything was added.
void settle_accepted_folders(RuntimeState& runtime, const std::vector<Suggestion>& suggestions, int64_t now);

// Takes the reported (group id, folder) pairs out of their groups of `snapshot`; a group whose
// folders are all gone keeps the last one reported. The removed folders are recorded "gone".
void remove_gone_folders(RuntimeState& runtime, const Snapshot& snapshot,
                         const std::vector<std::pair<std::string, std::string>>& gone, int64_t now);

// One found folder as probed: no repository, or its first classification (with the git config's
// time for a repository without a recognized remote, which stays watched).
struct FolderProbe {
  std::string folder;
  bool no_repository = false;
  FolderClassification classified;
  std::optional<platform::FileTime> config_time;
};
inline constexpr size_t kRequeuedLimit = 256;
inline constexpr size_t kWatchedLimit = 512;

std::vector<FolderProbe> probe_found_folders(const Snapshot& snapshot, const std::vector<std::string>& found);

// Under the scan lock: each claimed folder becomes a pending suggestion (the file read and written
// at most once, under its leaf lock), or is settled, watched or queued for the next pass. The new
// suggestions, written; none when the scan lock is broken.
std::optional<std::vector<Suggestion>> settle_folder_probes(RuntimeState& runtime, const std::vector<FolderProbe>& probes,
                                                            int64_t now);

// A time gate: closed while `now` is before the next time and at most `tolerance` before it;
// opening it sets the next time to `now` + `period`.
bool open_time_gate(std::atomic<int64_t>& next_at, int64_t now, int64_t period, int64_t tolerance);

// The pass step (only with native access): the retry, the vanished folders, then on every pass
// the folder scan, its probes and, under the step lock "suggest_found" (then the scan lock), the
// settling and the adding of the new suggestions; dropped when the groups changed meanwhile.
Task<bool> suggestions_and_settling(PassContext& pass);

}  // namespace lanternwick
