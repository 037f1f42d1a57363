// Saving and removing agent keys, and removing groups, under the spending ceilings. A key whose
// spend a ceiling of "spend.json" counts may be replaced or removed only from the window (or on
// the operator's word): a change asked by the command-line tool or MCP is refused while such a
// ceiling exists. The same holds for a group with a ceiling of its own or with such a key; a
// removed group's ceiling, questions and the task baselines on its key leave the file with it.
// Thread-safety: any thread; blocks on the file system and the credential storage. Holds the
// spend-file lock from the checks to the end of the change, and takes the store's locks inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kGroupCeilingGuardsKey[] =
    "This group has a spending ceiling. Remove or replace its own key in the Lanternwick window.";
inline constexpr char kCeilingCountsKey[] =
    "A spending ceiling counts this key's spend. Remove or replace the key in the Lanternwick window.";

inline constexpr char kGroupCeilingGuardsGroup[] =
    "This group has a spending ceiling. Delete the group in the Lanternwick window, where its ceiling goes with it.";

// `ceilings_apply`: the change comes from the tool or MCP, whose changes the ceilings guard.
Result<AgentKey> save_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::string& service, const std::optional<std::string>& pool,
                                        std::string_view key_text, const std::optional<std::string>& model,
                                        bool ceilings_apply);
// True when a key was saved in the slot and is now gone.
Result<bool> remove_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                      const std::string& service, const std::optional<std::string>& pool,
                                      bool ceilings_apply);

// Runs `remove` (the removal of the group `pool` from the store) under the spend-file lock, after
// the guards when `ceilings_apply`; an unreadable spend file refuses every removal. Afterwards
// the group's ceilings, its questions and the baselines keyed to its pool (none for a group
// named "machine") leave the file; a failed write of it is only logged ("remove_failed"). True
// when the file had anything of the group.
Result<bool> remove_group_under_ceilings(const AccountStore& store, const std::filesystem::path& data_dir,
                                         const std::string& pool, bool ceilings_apply,
                                         const std::function<Status()>& remove);

}  // namespace lanternwick
