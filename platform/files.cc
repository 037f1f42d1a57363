#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <system_error>

#include "base/saturating.h"

namespace lanternwick::platform {
namespace {

OsError last_error() { return OsError{errno}; }

// Runs `call` again while it fails with EINTR; gives its last return value.
template <class Call>
auto retrying(Call call) {
  auto rc = call();
  while (rc < 0 && errno == EINTR) rc = call();
  return rc;
}

OsStatus status_of(int rc) {
  if (rc != 0) return last_error();
  return {};
}

FileStatus to_status(const struct stat& st) {
  FileStatus status;
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  status.mode = static_cast<uint32_t>(st.st_mode);
  status.link_count = static_cast<uint64_t>(st.st_nlink);
  status.owner = static_cast<uint32_t>(st.st_uid);
  status.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // Held within +-(2^63 - 1), so that its negation is a number too.
  status.modified_ns = std::max(saturating_add(saturating_mul(static_cast<int64_t>(st.st_mtim.tv_sec), 1'000'000'000),
                                               static_cast<int64_t>(st.st_mtim.tv_nsec)),
                                -std::numeric_limits<int64_t>::max());
  status.modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return status;
}

template <class Call>
OsResult<FileStatus> stat_with(Call call) {
  struct stat st;
  if (retrying([&] { return call(&st); }) != 0) return last_error();
  return to_status(st);
}

int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::read_write: flags |= O_RDWR; break;
  }
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  if (options.directory) flags |= O_DIRECTORY;
  return flags;
}

// Appends to `bytes` from the current position until the end of the file or until `limit`
// bytes are in hand; a failing read stops it and is the result, the bytes before it kept.
OsStatus read_into(int fd, uint64_t limit, std::string& bytes) {
  char buffer[65536];
  while (bytes.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - bytes.size()));
    ssize_t got = retrying([&] { return ::read(fd, buffer, want); });
    if (got < 0) return last_error();
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return {};
}

}  // namespace

bool OsError::not_found() const { return number == ENOENT; }
bool OsError::already_exists() const { return number == EEXIST; }
bool OsError::no_space() const { return number == ENOSPC || number == EDQUOT; }
std::string OsError::text() const { return std::system_category().message(number); }

bool FileStatus::is_regular() const { return S_ISREG(mode); }
bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_symlink() const { return S_ISLNK(mode); }

OsResult<FileStatus> file_status(const std::string& path) {
  return stat_with([&](struct stat* st) { return ::stat(path.c_str(), st); });
}

OsResult<FileStatus> link_status(const std::string& path) {
  return stat_with([&](struct stat* st) { return ::lstat(path.c_str(), st); });
}

OsResult<FileStatus> descriptor_status(int fd) {
  return stat_with([&](struct stat* st) { return ::fstat(fd, st); });
}

OsStatus may_make_files_in(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return last_error();
  return {};
}

OsResult<std::vector<FolderEntry>> folder_entries(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
  if (!folder) return last_error();
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), static_cast<uint64_t>(entry->d_ino)});
  }
  if (errno != 0) return last_error();
  return entries;
}

bool FileFacts::is_regular() const { return S_ISREG(mode); }

OsResult<FileFacts> descriptor_facts(int fd) {
  auto known = [](int64_t seconds, uint32_t nanoseconds) -> std::optional<FileTime> {
    if (nanoseconds >= 1'000'000'000u) return std::nullopt;
    return FileTime{seconds, nanoseconds};
  };
  FileFacts facts;
  struct statx sx;
  const unsigned wanted = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (retrying([&] { return ::statx(fd, "", AT_EMPTY_PATH, wanted, &sx); }) == 0) {
    facts.mode = sx.stx_mode;
    facts.size = sx.stx_size;
    if (sx.stx_mask & STATX_MTIME) facts.modified = known(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    if (sx.stx_mask & STATX_BTIME) facts.birth = known(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return facts;
  }
  if (errno != ENOSYS) return last_error();
  struct stat st;
  if (retrying([&] { return ::fstat(fd, &st); }) != 0) return last_error();
  facts.mode = static_cast<uint32_t>(st.st_mode);
  facts.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  facts.modified = known(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  return facts;
}

OsResult<UniqueFd> open_file(const std::string& path, const OpenOptions& options) {
  const int flags = open_flags(options);
  const mode_t mode = static_cast<mode_t>(options.mode);
  int fd = retrying([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

OsResult<std::string> read_up_to(int fd, uint64_t limit) {
  std::string bytes;
  OsStatus read = read_into(fd, limit, bytes);
  if (!read.ok()) return read.error();
  return bytes;
}

std::string read_up_to_partial(int fd, uint64_t limit) {
  std::string bytes;
  (void)read_into(fd, limit, bytes);
  return bytes;
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    ssize_t written = retrying([&] { return ::write(fd, bytes.data(), chunk); });
    if (written < 0) return last_error();
    if (written == 0) return OsError{EIO};
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

OsStatus clone_or_copy(int from, int to) {
#if defined(__linux__)
  if (::ioctl(to, FICLONE, from) == 0) return {};
#endif
  for (;;) {
    char buffer[65536];
    ssize_t got = retrying([&] { return ::read(from, buffer, sizeof buffer); });
    if (got < 0) return last_error();
    if (got == 0) return {};
    if (OsStatus put = write_all(to, std::string_view(buffer, static_cast<size_t>(got))); !put.ok()) return put;
  }
}

OsStatus seek_to(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return OsError{EINVAL};
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

OsStatus full_sync(int fd) {
#ifdef __APPLE__
  return status_of(retrying([&] { return ::fcntl(fd, F_FULLFSYNC); }));
#else
  return status_of(retrying([&] { return ::fsync(fd); }));
#endif
}

OsStatus rename_file(const std::string& from, const std::string& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

OsStatus rename_no_replace(const std::string& from, const std::string& to) {
  return status_of(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

OsStatus rename_into_free(const std::string& from, const std::string& to, const RenameNoReplace& no_replace) {
  OsStatus moved = no_replace(from, to);
  if (moved.ok() || moved.error().number != EINVAL) return moved;
  OsResult<FileStatus> there = link_status(to);
  if (there.ok()) return OsError{EEXIST};
  if (!there.error().not_found()) return moved;
  return rename_file(from, to);
}

OsStatus exchange_paths(const std::string& a, const std::string& b) {
  return status_of(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

OsStatus remove_file(const std::string& path) { return status_of(::unlink(path.c_str())); }

OsStatus link_file(const std::string& from, const std::string& to) {
  return status_of(::link(from.c_str(), to.c_str()));
}

OsResult<std::string> make_unique_folder(const std::string& prefix) {
  std::string name = prefix + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return OsError{errno};
  return name;
}

OsStatus make_folder(const std::string& path, uint32_t mode) {
  return status_of(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

OsStatus remove_folder(const std::string& path) { return status_of(::rmdir(path.c_str())); }

OsStatus touch_descriptor(int fd) { return status_of(::futimens(fd, nullptr)); }

OsStatus change_mode(const std::string& path, uint32_t mode) {
  return status_of(retrying([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }));
}

OsStatus change_descriptor_mode(int fd, uint32_t mode) {
  return status_of(retrying([&] { return ::fchmod(fd, static_cast<mode_t>(mode)); }));
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

OsResult<SpaceFacts> file_system_space(const std::string& path) {
  struct statvfs stats;
  if (::statvfs(path.c_str(), &stats) != 0) return last_error();
  return SpaceFacts{.available_blocks = stats.f_bavail,
                    .total_blocks = stats.f_blocks,
                    .block_size = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize};
}

}  // namespace lanternwick::platform
