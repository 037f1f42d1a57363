// Folder rules (the store's `rules`: one account pinned to a folder and everything below it, per
// provider) and rotation policies (the store's `policies`): saving, pausing and removing a rule,
// resolving the rules that apply to a folder, and saving a policy. Saves run one change cycle
// with one commit; a refusal changes nothing.
// Thread-safety: any thread; none may be called while holding the store's write lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

namespace rule_message {
inline constexpr char kAccountInProject[] =
    "This account belongs to a project. The ordinary Claude Code serves every folder, so a project's accounts are "
    "used only by sessions launched from the project's folders.";
}  // namespace rule_message

// Saves (or, with `enabled` false, pauses) the rule of the folder for the account's provider; a
// rule already there for that folder and provider keeps its `created_at`.
Result<ProjectRule> store_project_rule(AccountStore& store, const std::string& path, const std::string& account_id,
                                       const std::string& target, bool enabled, std::optional<int64_t> expires_at);

// Removes the rules of the folder and provider; the first one removed.
Result<ProjectRule> drop_project_rule(AccountStore& store, const std::string& path, Provider provider);

// The rules of one provider that contain a folder: the most specific one in any state, and the
// first one in force (enabled, not expired at `now`), most specific first.
struct FolderRules {
  Provider provider = Provider::claude;
  std::optional<ProjectRule> effective;
  std::optional<ProjectRule> nearest;
};
// Claude first, then Codex.
Result<std::array<FolderRules, 2>> resolve_folder_rules(AccountStore& store, const std::string& path, int64_t now);
// Every rule in force at `now` that contains the folder, most specific first (store order within).
std::vector<ProjectRule> applicable_folder_rules(const Snapshot& snapshot, std::string_view path, int64_t now);

// Saves a policy, replacing the one of the same provider, pool and target (its `last_switched_at`
// is kept); the stored list stays ordered by group id, then provider.
Status save_rotation_policy(AccountStore& store, RotationPolicy policy);

}  // namespace lanternwick
