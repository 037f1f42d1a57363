// Paths that belong to other programs (the agents' own sign-in files and locks, outside the data
// folder): checking that no existing component is a symbolic link before opening, re-opening a
// lock file only while it is still the same file, and resolving a path through its longest
// existing ancestor.
// Thread-safety: no state; any thread may call. Calls block on the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace external_file_message {
inline constexpr char kUnsafe[] = "External sign-in unavailable or its files are unsafe.";
inline constexpr char kLockLost[] = "Claude account lock was lost.";
}  // namespace external_file_message

// Device and inode of an open file: what identifies it across a re-open.
struct FileIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The path must be absolute, and it and every ancestor that exists must be a real file or
// folder, none a symbolic link. Missing trailing components are allowed.
Status check_path_components(std::string_view path);

// check_path_components (its failure passes through), then opens the path read-only; a failed
// open gives "Claude account lock was lost."
Result<UniqueFd> resolve_checked_path(std::string_view path);

// The device and inode of an open descriptor.
Result<FileIdentity> stat_opened_file(int fd);

// Opens a lock file whose identity was recorded when it was first seen; gives the descriptor only
// while the path still names that same file, else "Claude account lock was lost."
Result<UniqueFd> open_verified_file(std::string_view path, FileIdentity recorded);

// The canonical form of `path` (links and "."/".." resolved) where the path exists; where only an
// ancestor exists, that ancestor's canonical form with the missing plain names appended. When no
// ancestor resolves (or a special name stands in the way), the path unchanged.
std::string canonicalize_existing_prefix(std::string_view path);

}  // namespace lanternwick
