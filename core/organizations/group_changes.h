// Changes of whole groups (the store's `projects`): saving a group with its folders, accounts and
// organizations; switching it on or off; removing it with its accounts re-homed; replacing the
// repository sources it watches; putting a group record back from a backup; and putting a Claude
// API key into the pay-per-token group. Each runs one change cycle: checks that need no store
// first, then the write lock, a private copy, the edit with its event, one commit. A refusal
// changes nothing.
// Thread-safety: any thread; none may be called while holding the store's write lock.
// Lock order: `remove_group` takes the credential lock before the write lock and deletes the
// secrets of the group's agent keys after the commit, outside the write lock; every caller that
// holds both locks takes them in that order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

namespace group_message {
inline constexpr char kNotFound[] = "Project not found.";
inline constexpr char kKeyStays[] =
    "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
    "account to take it out.";
inline constexpr char kCopyInPool[] = "This account is already saved in that pool. Remove the other copy first.";
inline constexpr char kOnAnotherMachine[] =
    "This account works on another machine. Call it back to use it in a group here.";
}  // namespace group_message

// One save of a whole group. `pool` absent creates a group; `organizations` absent keeps the
// group's list. With `share_listed`, listed accounts of other groups (and default accounts lent to
// this one) stay where they are and are shared; without it they move in.
struct GroupSave {
  std::optional<std::string> pool;
  std::string name;
  std::vector<std::string> folders;
  std::vector<std::string> account_ids;
  std::optional<std::vector<std::string>> organizations;
  bool share_listed = true;
  // With a delta (an existing group's save), `folders` is not read: the folders are the
  // committed group's, less `out`, with `in` appended, taken under the write lock.
  struct FolderDelta {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  std::optional<FolderDelta> delta;
};

Result<Project> save_group_checked(AccountStore& store, const GroupSave& save);

// The id a new group of this name gets in `s`: the one the name makes, else that id with "-2",
// "-3", ... after it, passing over the reserved pools, the groups and the pools of accounts that
// are not listed for the group.
std::string new_group_id(const Snapshot& s, const std::string& name, const std::vector<std::string>& listed);

// `save_group_checked` sharing listed accounts, with one optional organization: absent keeps the
// group's organizations, empty clears them, an id makes it the group's one organization.
// `delta`, when given, stands for `folders` as in `GroupSave`.
Result<Project> save_group(AccountStore& store, std::optional<std::string> pool, std::string name,
                           std::vector<std::string> folders, std::vector<std::string> account_ids,
                           std::optional<std::string> organization,
                           std::optional<GroupSave::FolderDelta> delta = std::nullopt);

// Sets the group's `off` flag and re-points (or drops) the routes the change left stale.
Result<Project> switch_group(AccountStore& store, const std::string& pool, bool off);

// Removes the group and its rotation policies; its accounts go to "default" (Claude API keys to
// the pay-per-token group) unless a copy of the same sign-in already sits there. The agent keys
// saved for the group go too; their secrets are deleted after the commit, and a failed delete is
// logged as "credential_delete_failed" without undoing the removal.
Result<Project> remove_group(AccountStore& store, const std::string& pool);

// Replaces the group's repository sources (trimmed, lower-cased, without trailing slashes).
Result<Project> set_group_sources(AccountStore& store, const std::string& pool,
                                  const std::vector<std::string>& sources);

// Moves the listed accounts into the group's own pool in one change, taking them off its shared
// list; accounts already there are passed over. Whether anything moved.
Result<bool> move_accounts_into_group(AccountStore& store, const std::string& pool,
                                      const std::vector<std::string>& account_ids);

// Adds a whole group record, dropping organizations the store does not hold.
Status restore_group(AccountStore& store, Project group);

// Moves one Claude API key into the pay-per-token group, creating the group when missing.
struct KeyPlacement {
  std::string pool;
  bool changed = false;
};
Result<KeyPlacement> put_key_in_pay_per_token_group(AccountStore& store, const std::string& account_id);

}  // namespace lanternwick

namespace lanternwick {

// The start's repair: when a Claude API key is stored and no group is the pay-per-token group,
// makes that group (switched off) with its "project" "created" event. True when it was made;
// false when nothing was needed; the store's message when reading, locking or committing failed.
Result<bool> ensure_pay_per_token_group_at_start(AccountStore& store);

}  // namespace lanternwick
