// The operating system's file calls, in one place: opening, reading, writing, syncing, renaming
// and removing files, making folders, changing modes and learning what is at a path. Every call
// retries while interrupted and gives the system's error number as a value, so a caller decides
// on what happened (nothing there, already there) without reading errno; no call keeps state.
// Thread-safety: any thread may call. Every call may block on the file system, so asynchronous
// code runs these on the blocking side.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternwick::platform {

// The operating system's error number of a failed call.
struct OsError {
  int number = 0;
  bool not_found() const;       // nothing is at the path (or a folder on the way is missing)
  bool already_exists() const;  // something is at the path that was to be created
  bool no_space() const;        // the file system (or the user's quota on it) is full
  std::string text() const;     // the system's words for it ("No space left on device")
};

// A value or the error number of the call that failed.
template <class T>
class [[nodiscard]] OsResult {
 public:
  OsResult(T value) : value_(std::move(value)) {}
  OsResult(OsError error) : error_(error) {}

  bool ok() const { return value_.has_value(); }
  // REQUIRES: ok().
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // REQUIRES: !ok().
  OsError error() const { return error_; }

 private:
  std::optional<T> value_;
  OsError error_;
};

template <>
class [[nodiscard]] OsResult<void> {
 public:
  OsResult() = default;
  OsResult(OsError error) : error_(error), failed_(true) {}

  bool ok() const { return !failed_; }
  // REQUIRES: !ok().
  OsError error() const { return error_; }

 private:
  OsError error_;
  bool failed_ = false;
};

using OsStatus = OsResult<void>;

// A file time to the nanosecond.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What the system tells of a file.
struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // type and permission bits
  uint64_t link_count = 0;
  uint32_t owner = 0;
  uint64_t size = 0;
  // Last modification, nanoseconds since the Unix epoch (negative before it), held at +-(2^63 - 1)
  // for a time past 2262 or before 1677: a file dated later reads as the latest time there is,
  // which is always ahead of the clock.
  int64_t modified_ns = 0;
  // Whether the modification time lies beyond what `modified_ns` holds.
  bool modified_out_of_range() const {
    return modified_ns == std::numeric_limits<int64_t>::max() || modified_ns == -std::numeric_limits<int64_t>::max();
  }
  // The same time whole, as seconds and nanoseconds apart: two times past 2262 still differ here.
  FileTime modified;
  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
  uint32_t permissions() const { return mode & 07777; }
};

// Size, type and times of an open file; a time the file system does not give is none (many keep
// no birth time).
struct FileFacts {
  uint64_t size = 0;
  uint32_t mode = 0;
  std::optional<FileTime> birth;
  std::optional<FileTime> modified;
  bool is_regular() const;
};

// The facts of an open file (statx on the descriptor on Linux, with fstat where statx is missing).
OsResult<FileFacts> descriptor_facts(int fd);

// The facts of whatever `path` names, links followed (stat).
OsResult<FileStatus> file_status(const std::string& path);
// The facts of `path` itself: a symbolic link is described, not followed (lstat).
OsResult<FileStatus> link_status(const std::string& path);
// The facts of an open file (fstat).
OsResult<FileStatus> descriptor_status(int fd);
// Whether this process, by its effective ids, may make files in the folder `path` (write and
// search rights); the system's error when it may not.
OsStatus may_make_files_in(const std::string& path);

// One name in a folder and the inode the folder records for it.
struct FolderEntry {
  std::string name;
  uint64_t inode = 0;
};

// The names in the folder at `path` (readdir), "." and ".." left out, in the folder's order. The
// inodes come from the folder itself, so no entry is stat'ed.
OsResult<std::vector<FolderEntry>> folder_entries(const std::string& path);

enum class Access { read, write, read_write };

// How `open_file` opens. Every descriptor is closed across exec.
struct OpenOptions {
  Access access = Access::read;
  bool create = false;        // create the file with `mode` when it is absent
  bool exclusive = false;     // with `create`: fail when anything is at the path
  bool append = false;        // every write goes to the end
  bool truncate = false;      // an existing file is emptied at the open
  bool follow_links = true;   // false: a symbolic link as the last component fails the open
  bool non_blocking = false;  // a named pipe or device at the path cannot stall the open
  bool directory = false;     // only a folder opens (for syncing it)
  uint32_t mode = 0600;
};

OsResult<UniqueFd> open_file(const std::string& path, const OpenOptions& options);

// Reads from the current position until the end of the file or until `limit` bytes are in hand.
OsResult<std::string> read_up_to(int fd, uint64_t limit);

// The same, but a failing read ends the reading instead of failing it: the bytes read before it
// are the result. For reads where part of a file is worth more than none (the tail of a log).
std::string read_up_to_partial(int fd, uint64_t limit);

// Writes all of `bytes`, resuming after short writes. A write that writes nothing fails.
OsStatus write_all(int fd, std::string_view bytes);

// Copies the whole content of the open regular file `from` into `to` (opened for writing, empty),
// cloning the blocks where the file system can (FICLONE) and copying the bytes otherwise.
OsStatus clone_or_copy(int from, int to);

// Moves the file position to `offset` bytes from the start.
OsStatus seek_to(int fd, uint64_t offset);

// Syncs the file's content to stable storage: on macOS the full-sync file control that also
// flushes the drive's cache, on Linux fsync.
OsStatus full_sync(int fd);

// rename(2): replaces `to` at once.
OsStatus rename_file(const std::string& from, const std::string& to);
// renameat2 with RENAME_NOREPLACE: fails with `already_exists` when anything is at `to`, even an
// empty folder that appeared a moment before.
OsStatus rename_no_replace(const std::string& from, const std::string& to);
// Moves `from` to `to` only where nothing is: `no_replace` (the no-replace rename), and on a file
// system that does not take that flag (EINVAL) the plain rename while nothing is at `to` yet.
// Fails with `already_exists` when something is there.
using RenameNoReplace = std::function<OsStatus(const std::string& from, const std::string& to)>;
OsStatus rename_into_free(const std::string& from, const std::string& to,
                          const RenameNoReplace& no_replace = rename_no_replace);
// renameat2 with RENAME_EXCHANGE: `a` and `b` trade places in one step, so a reader of either
// name sees the old tree or the new one, never neither. Both must exist.
OsStatus exchange_paths(const std::string& a, const std::string& b);
// unlink(2).
OsStatus remove_file(const std::string& path);

// link(2): a second name `to` for the file `from`; fails (already exists) when anything is at
// `to`, so of two callers linking to the same name exactly one succeeds.
OsStatus link_file(const std::string& from, const std::string& to);
// mkdtemp(3): a new folder, mode 0700, named `prefix` followed by six random characters; gives
// its path.
OsResult<std::string> make_unique_folder(const std::string& prefix);
// mkdir(2) of one folder; fails when anything is at the path.
OsStatus make_folder(const std::string& path, uint32_t mode);
// rmdir(2): removes an empty folder.
OsStatus remove_folder(const std::string& path);
// Sets an open file's access and modification times to the present (futimens).
OsStatus touch_descriptor(int fd);
// chmod(2), links followed.
OsStatus change_mode(const std::string& path, uint32_t mode);
// fchmod(2).
OsStatus change_descriptor_mode(int fd, uint32_t mode);

// The absolute path with every link, "." and ".." resolved (realpath), or none when any part of
// it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

struct SpaceFacts {
  uint64_t available_blocks = 0;  // free to an unprivileged user
  uint64_t total_blocks = 0;
  uint64_t block_size = 0;
};

// The space of the file system holding `path` (statvfs).
OsResult<SpaceFacts> file_system_space(const std::string& path);

}  // namespace lanternwick::platform
