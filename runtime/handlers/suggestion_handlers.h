// The handlers of the project suggestion operations: the row shown for one suggestion, the
// pending suggestions still worth offering, the recent answers, adding a suggested folder to its
// group, and `project_suggestions`, `project_suggestion_accept`, `project_suggestion_dismiss`
// and `project_sources`. Every change of the suggestions file goes through its leaf lock
// (core/rules/project_suggestions); a group save applies the folder as a delta to the group as
// committed, under the store's write lock.
// Thread-safety: any thread; the calls block on the file system (the executor's arms run them in
// place, the monitor through the blocking bridge) and hold no lock across a call.
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/rules/project_suggestions.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/project_watch_state.h"

namespace lanternwick {

namespace suggestion_message {
inline constexpr char kFolderGone[] = "This folder is gone. Read the suggestions again.";
}  // namespace suggestion_message

// {"first_seen", "folder", "name", "pool", "project", "reason", "repository"}; "project" is the
// name of the first group with the record's pool, or null.
json::Value folder_suggestion_values(const Snapshot& snapshot, const Suggestion& suggestion);

// The pending records, in file order, that can still be offered: not "worked", not in a scratch
// folder, of a stored group, in no group's folders yet, and still an existing folder.
Result<std::vector<Suggestion>> run_project_suggestions(const std::filesystem::path& data_dir,
                                                        const Snapshot& snapshot);
// The records in `state` whose time is at least `since`, by time (file order on ties).
Result<std::vector<Suggestion>> recent_suggestions(const std::filesystem::path& data_dir, SuggestionState state,
                                                   int64_t since);

// Adds the suggestion's folder (canonical) to its group, with the accounts that serve it, and
// marks the record "added"; the group's project view, or the failing step's message.
Result<json::Value> apply_project_suggestion(AccountStore& store, const std::filesystem::path& data_dir,
                                             const Suggestion& suggestion, int64_t now);

// {"added", "removed", "suggestions"}: rows of the last day's added and gone records and of the
// offerable pending ones.
Result<json::Value> run_project_suggestions_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                                   int64_t now);
// `watch`: the running service's, whose change counter moves after a change; null outside it.
Result<json::Value> run_project_suggestion_accept(AccountStore& store, const std::filesystem::path& data_dir,
                                                  const std::string& folder, int64_t now, ProjectWatchState* watch);
Result<json::Value> run_project_suggestion_dismiss(const std::filesystem::path& data_dir, const std::string& folder,
                                                   ProjectWatchState* watch);
// The operation runner's read-only check of `project_suggest`: a refusal answer, an error, or
// nothing when a group claims the folder and the executor is to record and add it.
Result<std::optional<json::Value>> precheck_project_suggest(AccountStore& store, const std::filesystem::path& data_dir,
                                                            const std::string& folder);
// `project_suggest`: classifies the folder again, records a new suggestion and adds the folder to
// its group at once; a refusal is an answer {"message", "reason", "suggested": false}.
Result<json::Value> run_project_suggest(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::string& folder, int64_t now, ProjectWatchState* watch);
Result<json::Value> run_project_sources(AccountStore& store, const op::ProjectSources& request,
                                        ProjectWatchState* watch);

}  // namespace lanternwick
