// The `capacity` operation: reading the capacity status, or changing the machine limit with the
// board's share, one group's limit, or the switch that holds agents' starts to the limit. Every
// change holds the exclusive lock on "capacity.lock" from its first read of "capacity.json" to
// its last write, so two changes at once (from any process) never lose one another; readers take
// no lock. A stored change is logged ("capacity_set", "capacity_group_set", "capacity_enforce").
// Thread-safety: any thread (the executor runs it through the blocking bridge); blocks on files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/session_limit.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

namespace capacity_message {
inline constexpr char kEnforceAlone[] =
    "The limit for agents' starts is switched on or off on its own: give no machine limit, board share, clear or "
    "group with it.";
inline constexpr char kGroupAlone[] =
    "A group's limit is set or cleared on its own: give no machine limit, board share or clear with it.";
inline constexpr char kGroupId[] = "Name the group by its id: 1 to 32 lowercase letters, digits, hyphens or underscores.";
inline constexpr char kClearAlone[] =
    "Clearing removes the session limit and the board's share together: give no limit or share with it.";
inline constexpr char kGroupOneOf[] = "Give the group's limit (1 to 500) or clear it, one of the two.";
inline constexpr char kNoSuchGroup[] = "No group has that id here. Read the groups' ids with lanternwick projects.";
inline constexpr char kTooManyGroups[] = "At most 32 groups can have a session limit. Clear one first.";
}  // namespace capacity_message

enum class BoardStep { keep, set, fallback };

struct LimitChange {
  bool clamped = false;
  std::optional<Change> change;  // none: unchanged
};

Result<LimitChange> set_session_limit(const std::filesystem::path& data_folder, std::optional<uint32_t> cap,
                                      BoardStep board_step, std::optional<uint32_t> board, bool clear,
                                      const ChangeAuthor& author, int64_t now);
Result<std::optional<Change>> set_group_cap(const std::filesystem::path& data_folder, const std::string& group,
                                            std::optional<uint32_t> cap, const ChangeAuthor& author, int64_t now);
Result<std::optional<Change>> set_enforce_agent_starts(const std::filesystem::path& data_folder, bool on,
                                                       const ChangeAuthor& author, int64_t now);

void capacity_set_event(const Change& change);
void capacity_group_set_event(const Change& change);
void capacity_enforce_event(const Change& change);

// The executor's arm: the combination checks, the change when one is asked (marking the folder's
// shared answers stale once it succeeded, whatever the status read after it gives), then the status.
Result<json::Value> run_capacity(const AccountStore& store, const std::filesystem::path& data_folder,
                                 const op::Capacity& request, int64_t now);

}  // namespace lanternwick
