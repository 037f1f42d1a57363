// The launch's check of an account against the folder it is started in: the groups that hold the
// folder, the groups the account serves, and the isolated organizations of the store.
// Thread-safety: reads the file system (a repository's git folder) and nothing else; any thread,
// but it belongs on a blocking thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/snapshot.h"

namespace lanternwick {

namespace launch_group_message {
inline constexpr char kIsolatedAccount[] =
    "This account belongs to an isolated organization, so it serves only that organization's groups. Put it in one "
    "of them.";
inline constexpr char kIsolatedGroup[] =
    "This group belongs to an isolated organization, so only that organization's own accounts serve it.";
inline constexpr char kAccountOutside[] =
    "This account belongs to a group. Launch it from one of the group's folders.";
inline constexpr char kFolderForeign[] = "This folder belongs to a group. Launch one of the group's accounts.";
inline constexpr char kNoOwnAccount[] =
    "This folder's group works for an organization and has no account of its own here. Add an account to the group, "
    "then try again.";
}  // namespace launch_group_message

// Whether `account` may be launched in `folder` (absolute): nothing when it may, else the
// person's message. Changes nothing; a folder whose canonical form cannot be read is compared as
// given.
std::optional<std::string> isolated_organization_check(const Snapshot& snapshot, const Account& account,
                                                       std::string_view folder);

}  // namespace lanternwick
