// Private storage: the folders and state files of the data folder. A private folder belongs to
// the effective user with mode 0700; a private file is a regular file of that user with one link
// and mode 0600, never reached through a symbolic link; a write replaces the whole file through a
// ".private-<uuid>.tmp" file and a rename, after the content is synced to stable storage; a read
// never takes in more than the caller's limit. Every failure is one fixed message (below); the
// operating system's own error is never carried.
// Thread-safety: no locks are taken and any thread may call; every call blocks on the file
// system, so asynchronous code runs these on the blocking side. Callers that read, change and
// write a file hold their own lock file around the whole exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace storage_message {
inline constexpr char kPathNotAbsolute[] = "Account storage path must be absolute";
inline constexpr char kUnavailable[] = "Private account storage unavailable";
inline constexpr char kUnsafePath[] = "Unsafe private storage path";
inline constexpr char kUnsafeDirectory[] = "Unsafe private storage directory";
inline constexpr char kUnsafeFile[] = "Unsafe private storage file";
inline constexpr char kNoParent[] = "Private file has no parent";
inline constexpr char kTooLarge[] = "Private file exceeds size limit";
inline constexpr char kPermissions[] = "Managed file permissions unavailable.";
inline constexpr char kCapabilityExposed[] =
    "Private file permissions are unsafe; rotate its capability before reuse";
}  // namespace storage_message

// What the reading opens learn of a file.
using FileStatus = platform::FileStatus;

struct OpenedFile {
  UniqueFd fd;
  FileStatus status;
};

// Creates `folder` (absolute) and each missing parent with `mode` (less the process umask); a
// folder that already exists is left as it is. False when one cannot be made.
bool create_folders(std::string_view folder, uint32_t mode);

// Makes `folder` (absolute) a private folder: creates it and missing parents with mode 0700,
// refuses a link or another owner, and resets the folder's own mode to 0700 (never its parents').
Status ensure_private_dir(std::string_view folder);

// Refuses a path that is a symbolic link, owned by another user, or a regular file with a link
// count other than 1. Directories pass whatever their link count; modes are not examined.
Status check_private_path(std::string_view path);

// Creates a new empty file (mode 0600, exclusive, links not followed) for reading and writing;
// fails when anything exists at the path. For files exactly one process may create.
Result<UniqueFd> open_private_new(std::string_view path);

// Opens for reading without following a link, non-blocking (a named pipe cannot stall it), and
// keeps the descriptor only for a regular file of the effective user with at most one link.
Result<OpenedFile> open_private_regular(std::string_view path);

// open_private_regular, then repairs permission bits other than 0600 to 0600.
Result<UniqueFd> open_private_read(std::string_view path);

// The file's bytes, refusing a file larger than `limit` before reading and never holding more
// than limit + 1 bytes. Takes ownership of `fd` and always closes it.
Result<std::string> read_private_fd(UniqueFd fd, uint64_t limit);

// open_private_read, then read_private_fd.
Result<std::string> read_private_file(std::string_view path, uint64_t limit);

// Reads a capability file (one whose content grants access). Any group or other permission bit
// refuses it without changing the mode: a capability others could have read is spent.
Result<std::string> open_capability_file(std::string_view path, uint64_t limit);

// Replaces `target` with `bytes` at once: creates the parent as a private folder, refuses an
// unsafe target, writes and fully syncs a temporary file, renames it onto the target and syncs
// the folder. After a failure the target keeps its old content (or stays absent) and no
// temporary file remains.
Status write_private_file(std::string_view target, std::string_view bytes);
// The same in a folder the person chose: the folder must exist and is neither made nor has its
// mode changed; the file itself is 0600.
Status write_file_in_place(std::string_view target, std::string_view bytes);

// write_private_file, then the file's mode set to 0700 (owner read, write and execute), whatever
// the umask: a script a terminal runs. The write's error passes unchanged; when the mode cannot be
// set the file stays, private and not executable, and the answer is kPermissions.
Status write_private_script(std::string_view target, std::string_view bytes);

// One rename of `from` onto `to` (replacing it), through `move_into_place`; nothing else is
// checked or synced. kUnavailable on failure.
Status rename_private_file(const std::string& from, const std::string& to);

// Full sync of a folder descriptor, then closes it. Gives the sync's failure, if any.
Status sync_folder(UniqueFd fd);

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes. False when a
// write fails or writes nothing.
bool write_all(int fd, std::string_view bytes);

// Full sync of a file descriptor (on macOS the full-sync file control that flushes the drive's
// cache, on Linux fsync), retried while interrupted. Gives false on failure.
bool full_sync(int fd);

// The storage error for an operating-system failure; the given error number is dropped.
Error storage_unavailable_error(int os_error);

// Renames `from` onto `to` (rename(2), or the test seam below when one is set): the step that
// puts a synced temporary file in place. Gives false on failure.
bool move_into_place(const std::string& from, const std::string& to);

// Test seam of the file layer: every `move_into_place`, and so the rename step of
// write_private_file and of the account store's save, goes through this hook (same contract as
// rename(2)). Gives the previous hook; pass nullptr to restore the real call.
using RenameHook = int (*)(const char* from, const char* to);
RenameHook set_rename_hook_for_testing(RenameHook hook);

}  // namespace lanternwick
