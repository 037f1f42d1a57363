// The session limit of this computer, kept in "capacity.json" of the data folder: the machine
// limit, the board's share, the limits of groups, the switch that holds agents' own starts to the
// limit, and the last change with who made it and why. One strict reader (`load_capacity`), three
// lenient readers and one writer; the file is at most 4096 bytes, written compact with members
// sorted by name.
// Changes of the file (runtime/sessions/capacity_changes) hold `capacity_change_lock` from their
// first read to their last write; readers take no lock and see a whole file (the writer renames).
// Thread-safety: no state; any thread; every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace capacity_message {
inline constexpr char kUnreadable[] =
    "The session limit (capacity.json) could not be read. Set it again, or clear it.";
inline constexpr char kLimitRange[] = "Give the session limit as a whole number from 1 to 500.";
inline constexpr char kBoardRange[] =
    "Give the board's share as a whole number from 0 to the session limit, with a limit set.";
inline constexpr char kNotSaved[] = "The session limit could not be saved.";
inline constexpr char kBy[] =
    "Say who changes the session limit (by) in 1 to 64 characters, without control characters.";
inline constexpr char kReason[] =
    "Give the reason for the change in at most 300 characters, without control characters.";
}  // namespace capacity_message

inline constexpr char kCapacityFile[] = "capacity.json";
inline constexpr uint32_t kMaxLimit = 500;

struct SessionLimit {
  std::optional<uint32_t> cap;
  std::optional<uint32_t> board;             // never without `cap`
  std::optional<uint32_t> board_lane_floor;  // the board lane's floor percent, when `board` is unset
};

struct FieldChange {
  std::string field;  // "cap", "board_share", "enforce_agent_starts" or "group:<id>"
  std::optional<uint32_t> from;
  std::optional<uint32_t> to;
};

struct Change {
  int64_t at = 0;
  std::string by;
  std::optional<std::string> reason;
  std::vector<FieldChange> changes;
};

struct ChangeAuthor {
  std::string by = "unnamed";
  std::optional<std::string> reason;
};

using GroupCaps = std::map<std::string, uint32_t>;

// 1 to 32 bytes of lowercase ASCII letters, digits, '-' or '_'.
bool valid_group_id(std::string_view id);

Result<SessionLimit> load_capacity(const std::filesystem::path& data_folder);
GroupCaps load_group_caps(const std::filesystem::path& data_folder);
bool load_enforce_agent_starts(const std::filesystem::path& data_folder);
std::optional<Change> load_last_change(const std::filesystem::path& data_folder);

Status check_change_author(const ChangeAuthor& author);
// The stored form of an author: `by` trimmed, `reason` trimmed or none when blank.
Change change_from_author(const ChangeAuthor& author, int64_t at);

json::Value change_json(const Change& change);

Status save_capacity(const std::filesystem::path& data_folder, std::optional<uint32_t> cap,
                     std::optional<uint32_t> board, const GroupCaps& groups, const std::optional<Change>& change,
                     bool enforce);
Status save_capacity_keeping_groups(const std::filesystem::path& data_folder, const SessionLimit& limit,
                                    const std::optional<Change>& change);
Status save_capacity_keeping_last_change(const std::filesystem::path& data_folder, const SessionLimit& limit);

// The exclusive lock on "capacity.lock" of the data folder that a change holds from its first
// read to its last write, so two changes at once never lose one another's write. Waits for
// another holder; none when the lock file cannot be opened or locked.
std::optional<UniqueFd> lock_capacity_changes(const std::filesystem::path& data_folder);

}  // namespace lanternwick
