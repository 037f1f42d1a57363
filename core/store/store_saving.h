// The file of the account store: "accounts.json" directly in the data folder, replaced whole on
// every save through ".accounts-<uuid>.tmp", a full sync, a rename and a sync of the folder, so a
// reader (or a crash) sees the old or the new file, never a partial one. Also the checks of the
// data folder and of an opened private file that opening and saving share.
// Thread-safety: `save_store_file` runs only under the store's write lock (or while opening,
// before the store exists); the checks are free functions callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr std::string_view kPrivateStorageUnavailable = "Private account storage unavailable";

// The one text of any input/output failure of the account storage; the system error is dropped.
inline Error private_storage_error() { return Error{std::string(kPrivateStorageUnavailable)}; }

// Creates a missing data folder (mode 0700, with its parents), requires a directory of the
// effective user and sets it to 0700.
Status check_store_directory(const std::filesystem::path& folder);

// An opened store file must be a regular file with exactly one link owned by the effective user
// ("Unsafe account storage file"); its mode is then set to 0600.
Status check_private_file(int fd);

// Writes `snapshot` as the new "accounts.json" of `folder`. On failure "accounts.json" is as it
// was and no temporary file of this save is left behind.
Status save_store_file(const std::filesystem::path& folder, const Snapshot& snapshot);

}  // namespace lanternwick
