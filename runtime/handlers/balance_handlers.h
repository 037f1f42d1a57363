// The `balance` and `balance_status` operations' synchronous halves: the edit of the chosen and
// backup groups, the return moves of the loans that no longer hold, and the status object both
// answer with (members in ascending byte order). The executor runs them on the blocking bridge
// while it holds the step lock "balance", so a balancing step of the monitor never saves over
// the person's change.
// Thread-safety: any thread; the answers read the store and the journal (block).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace balance_message {
inline constexpr char kNoSuchGroup[] =
    "No group has that id. Run lanternwick project list to see the groups, or name default.";
inline constexpr char kDefaultNotBackup[] =
    "The default group cannot be a backup group: it holds every folder that is in no group.";
}  // namespace balance_message

// "default", then every store group that is neither off nor the pay-per-token group.
std::vector<std::string> available_balancing_groups(const Snapshot& snapshot);

// Applies the request's lists (every id an available group, "default" never a backup group;
// nothing changes on a refusal); true when "groups", "backup" or "all_new" changed, and then every
// available group is also "seen".
Result<bool> edit_balance_settings(BalancingSettings& settings, const Snapshot& snapshot, const op::Balance& request);

// A return move for every balancing loan (not the feed's) that no longer holds.
std::vector<BalanceMove> plan_balance_returns(const Snapshot& snapshot, const BalancingSettings& settings);

// {"all_new", "available", "backup", "groups", "last_pass", "lent", "on", "pass_minutes",
// "recent"}; "recent" holds the valid lines among the newest 20 of the journal, newest first.
json::Value balance_status_answer(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                  const BalancingSettings& settings, const std::optional<json::Value>& last_report);

// `balance` whole: the edit and, when it changed the settings, the returns, the save and the
// cache; the status with "changed". REQUIRES: the caller holds the step lock "balance" when a
// runtime is given.
Result<json::Value> balance_answer(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState* runtime,
                                   const op::Balance& request);
Result<json::Value> balance_status_operation(const AccountStore& store, const std::filesystem::path& data_dir,
                                             RuntimeState* runtime);
// The `feed_status` answer: the feed's report with the feed between machines as "machine_feed".
// Fails only when the settings or the store cannot be read.
Result<json::Value> feed_status_operation(const AccountStore& store, const std::filesystem::path& data_dir,
                                          RuntimeState* runtime);

}  // namespace lanternwick
