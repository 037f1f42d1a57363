// The project suggestions file, "project-suggestions.json" in the data folder: every folder the
// service ever proposed for a group, with the answer it got. This module owns the record, the
// file's limits (2304 records, 4 MiB), reading and writing it whole, the decision that turns a
// claimed folder into a new pending record, and the bulk updates after a group save or removal.
// Every read-modify-write of the file goes through `edit_project_suggestions`, which holds one
// process-wide leaf lock across the read and the write: a dismissal written by an operation can
// never be overwritten by the monitor's settling, and the other way round.
// Thread-safety: any thread. The leaf lock is a blocking mutex: a holder takes no other lock
// (never the store's) and never awaits while it holds it; the calls block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

namespace suggestion_message {
inline constexpr char kUnreadable[] =
    "Project suggestions could not be read. Restore the private file before continuing.";
inline constexpr char kFull[] = "Too many folders wait for an answer. Answer some in Lanternwick first.";
inline constexpr char kNoSuchSuggestion[] = "No such suggestion. Read the suggestions again.";
}  // namespace suggestion_message

inline constexpr char kProjectSuggestionsFile[] = "project-suggestions.json";
inline constexpr size_t kSuggestionRecordLimit = 2304;
inline constexpr size_t kSuggestionBytesLimit = 4194304;
inline constexpr size_t kPendingSuggestionLimit = 256;
inline constexpr size_t kAnsweredSuggestionLimit = 2048;

enum class SuggestionReason : uint8_t { worktree, same_repository, ecosystem, worked, unassigned };
enum class SuggestionState : uint8_t { pending, dismissed, added, gone, shared };

std::string_view suggestion_reason_word(SuggestionReason reason);
std::string_view suggestion_state_word(SuggestionState state);
std::optional<SuggestionReason> suggestion_reason_from_word(std::string_view word);

struct Suggestion {
  std::string folder;  // canonical path text; the record's key (compared byte for byte)
  std::string pool;    // the group it is proposed for
  SuggestionReason reason = SuggestionReason::same_repository;
  std::string repository;
  int64_t first_seen = 0;  // Unix seconds of the proposal or of its last change of state
  SuggestionState state = SuggestionState::pending;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// The list; a missing file is an empty list. Any fault: `kUnreadable`.
Result<std::vector<Suggestion>> read_project_suggestions(const std::filesystem::path& data_dir);
// The whole list as compact JSON; `kFull` (nothing written) beyond the limits.
Status write_project_suggestions(const std::filesystem::path& data_dir, const std::vector<Suggestion>& list);

// The one read-modify-write: under the leaf lock, reads the list, hands it to `change` and, when
// `change` answers true, writes it back. A read fault or `change`'s error is the result and
// nothing is written; the write's failure is the result too.
Status edit_project_suggestions(const std::filesystem::path& data_dir,
                                const std::function<Result<bool>(std::vector<Suggestion>&)>& change);

// While the list holds more than 2304 records, drops the oldest answered one (earliest in the
// list on equal times); pending records stay, and so do the records of `kept` (the folders a
// bulk update just recorded: their answer is never dropped in the same breath).
void trim_answered_suggestions(std::vector<Suggestion>& list, const std::vector<std::string>& kept = {});

// The first record for `folder` (byte for byte), or null.
Suggestion* find_suggestion(std::vector<Suggestion>& list, std::string_view folder);

// What became of a claimed folder.
enum class SuggestionDecision : uint8_t { suggested, waiting, declined, full };
struct ClaimedFolder {
  std::string folder;
  std::string pool;
  std::string repository;
  SuggestionReason reason = SuggestionReason::same_repository;
};
// A "pending" record answers waiting; "dismissed", "added" or "shared" declined; a "gone" record
// is removed first. With 256 pending: full. Otherwise (the oldest answered record evicted at
// 2048) a new pending record is appended (its repository cut to 300 characters) and copied into
// `made`.
SuggestionDecision decide_suggestion(std::vector<Suggestion>& list, const ClaimedFolder& claim, int64_t now,
                                     Suggestion* made = nullptr);

// The person took `folders` out of `pool` (or removed the group): their records become
// "dismissed" at `now`; folders without one get a new "dismissed" record.
Status save_project_suggestion_events(const std::filesystem::path& data_dir, const std::string& pool,
                                      const std::vector<std::string>& folders, int64_t now);
// `folders` left `pool` because they were dropped: "gone" records older than two days are pruned,
// then each folder's record becomes "gone" under `pool` (a "dismissed" one stays as it is).
Status update_suggestions_on_save(const std::filesystem::path& data_dir, const std::string& pool,
                                  const std::vector<std::string>& folders, int64_t now);
// The records of `folders` (byte for byte) become "added" at `now`; `kNoSuchSuggestion`, with
// nothing written, when one has no record.
Status mark_suggestions_added(const std::filesystem::path& data_dir, const std::vector<std::string>& folders,
                              int64_t now);

// Test seam: called under the leaf lock after each read of `edit_project_suggestions` and before
// its change runs. Gives the previous hook; nullptr restores none.
using SuggestionsReadHook = void (*)();
SuggestionsReadHook set_suggestions_read_hook_for_testing(SuggestionsReadHook hook);
// How many callers wait for the leaf lock right now (for the test seam above).
size_t suggestions_lock_waiters_for_testing();

}  // namespace lanternwick
