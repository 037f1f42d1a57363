// Saving and removing agent keys under the spending ceilings. A key whose spend a ceiling of
// "spend.json" counts may be replaced or removed only from the window (or on the operator's
// word): a change asked by the command-line tool or MCP is refused while such a ceiling exists.
// Thread-safety: any thread; blocks on the file system and the credential storage. Holds the
// spend-file lock from the checks to the end of the change, and takes the store's locks inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kGroupCeilingGuardsKey[] =
    "This group has a spending ceiling. Remove or replace its own key in the Lanternwick window.";
inline constexpr char kCeilingCountsKey[] =
    "A spending ceiling counts this key's spend. Remove or replace the key in the Lanternwick window.";

// `ceilings_apply`: the change comes from the tool or MCP, whose changes the ceilings guard.
Result<AgentKey> save_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::string& service, const std::optional<std::string>& pool,
                                        std::string_view key_text, const std::optional<std::string>& model,
                                        bool ceilings_apply);
// True when a key was saved in the slot and is now gone.
Result<bool> remove_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                      const std::string& service, const std::optional<std::string>& pool,
                                      bool ceilings_apply);

}  // namespace lanternwick
