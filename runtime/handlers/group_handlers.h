// The handlers of the group operations: the group value and the project view that answers show,
// organization names resolved the same way in every operation that takes one, the folder check of
// every operation that names a project folder, and `save_project`, `project_edit`,
// `remove_project` and `group_switch`. Answer objects keep their keys in ascending byte order.
// Thread-safety: any thread; the handlers take the store's locks through the store's own
// operations and hold none across a call. The folder checks touch the file system and belong on
// the blocking bridge, as the executor's arms run them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/project_watch_state.h"

namespace lanternwick {

namespace project_message {
inline constexpr char kAbsoluteFolder[] = "Choose an absolute project folder.";
inline constexpr char kExistingFolder[] = "Choose an existing project folder.";
inline constexpr char kOrganizationNotFound[] = "Organization not found.";
inline constexpr char kNativeAccount[] =
    "This account is signed in to the ordinary Claude Code or Codex, which every folder uses. Switch the CLI to "
    "another account first, then add this one to the project.";
inline constexpr char kCurrentAccountUnavailable[] = "Current account unavailable.";
inline constexpr char kTokensNeedCeiling[] =
    "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the "
    "ceiling is what stops them.";
}  // namespace project_message

// id, label, provider, pool and enabled of an account.
json::Value account_view(const Account& account);
// The group with the accounts that serve it (others' marked "shared"), its organizations with
// their names and the organization warnings that name it.
json::Value project_view(const Snapshot& snapshot, const Project& group);

// The first organization, in store order, whose id is `text` exactly or whose name is `text`
// without regard to ASCII case; "Organization not found." otherwise.
Result<std::string> resolve_organization(const std::vector<Organization>& organizations, std::string_view text);
// `organizations` wins over `organization`; blank entries and "personal" (any case) stand for no
// organization; nothing given is absent.
Result<std::optional<std::vector<std::string>>> resolve_group_organizations(
    const std::vector<Organization>& organizations, const std::optional<std::string>& organization,
    const std::optional<std::vector<std::string>>& list);

// The canonical form of an existing folder outside the data folder, or the person's message.
Result<std::string> check_project_folder(const std::filesystem::path& data_dir, const std::string& folder);
// At or under /Volumes, /media, /mnt or /run/media: a disk that may be unplugged.
bool is_removable_volume(std::string_view folder);
// Equal component by component, or after resolving each through its longest existing ancestor.
bool same_folder(std::string_view a, std::string_view b);

// The edit as the whole save it stands for; the stored group's folders become its base folders.
Result<op::SaveProject> check_project_edit(const Snapshot& snapshot, const op::ProjectEdit& edit);

// What a save or a removal needs of its surroundings: the reader of the `current_accounts` answer
// (whose "claude" and "codex" "account_ids" the ordinary tools are signed in to; none: not
// checked), asked only once the organizations and folders passed, and, inside the running
// service, its project watch, whose change counter moves after each change.
struct GroupChangeContext {
  std::function<Result<json::Value>()> current_accounts;
  ProjectWatchState* watch = nullptr;
  // The seats an enclosing project edit already holds the leases of; a save by itself has none.
  const std::set<std::string>* planned_move_accounts = nullptr;
};

// True when the save must be refused: an account of `account_ids` is signed in to the ordinary
// Claude Code or Codex, is stored, is not shared with the group `pool` already and does not
// belong to it.
bool uses_native_account(const std::vector<std::string>& account_ids, const json::Value& current_accounts,
                         const std::optional<std::string>& pool, const Snapshot& snapshot);

// After the save, the folders the person took out are remembered as dismissed for the group and
// the dropped ones as gone (best effort: a failure is logged as "project_suggestion" "remember"
// "failed" and the save stands).
Result<json::Value> run_save_project(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::SaveProject& request, const GroupChangeContext& context = {});
Result<json::Value> run_project_edit(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::ProjectEdit& edit, const GroupChangeContext& context = {});
// The removal answers the removed group's name and pool; its folders are remembered as dismissed.
Result<json::Value> run_remove_project(AccountStore& store, const std::filesystem::path& data_dir,
                                       const op::RemoveProject& request, const GroupChangeContext& context = {});
// Switches the group off or on and answers its record; the pay-per-token group goes on only while
// "spend.json" holds a ceiling for it.
Result<json::Value> run_group_switch(AccountStore& store, const std::filesystem::path& data_dir,
                                     const op::GroupSwitch& request);
// Marks the group subscriptions-only (or not). Turning it on also drops what would spend tokens
// for it: the token-spending executors of its chain and its routes to API-key accounts.
Result<json::Value> run_set_subscriptions_only(AccountStore& store, const std::string& pool, bool on);

}  // namespace lanternwick
