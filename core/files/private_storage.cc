#include "core/files/private_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "base/identifiers.h"
#include "base/path_components.h"

namespace lanternwick {
namespace {

Error fail(const char* message) { return Error{message}; }

FileStatus to_status(const struct stat& st) {
  FileStatus status;
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  status.mode = static_cast<uint32_t>(st.st_mode);
  status.link_count = static_cast<uint64_t>(st.st_nlink);
  status.owner = static_cast<uint32_t>(st.st_uid);
  status.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  return status;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `folder` and each missing parent with mode 0700.
bool create_folders(const std::string& folder) {
  std::string prefix;
  for (const std::string& part : path_components(folder)) {
    prefix = join_path(prefix, part);
    if (part == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::atomic<RenameHook> rename_hook{nullptr};

int rename_file(const char* from, const char* to) {
  RenameHook hook = rename_hook.load();
  return hook ? hook(from, to) : ::rename(from, to);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    ssize_t written = ::write(fd, bytes.data(), chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool FileStatus::is_regular() const { return S_ISREG(mode); }
bool FileStatus::is_directory() const { return S_ISDIR(mode); }

Error storage_unavailable_error(int /*os_error*/) { return fail(storage_message::kUnavailable); }

bool full_sync(int fd) {
  int rc;
  do {
#ifdef __APPLE__
    rc = ::fcntl(fd, F_FULLFSYNC);
#else
    rc = ::fsync(fd);
#endif
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

Status ensure_private_dir(std::string_view folder_view) {
  std::string folder(folder_view);
  if (folder.empty() || folder.front() != '/') return fail(storage_message::kPathNotAbsolute);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && !create_folders(folder)) return fail(storage_message::kUnavailable);
  LW_RETURN_IF_ERROR(check_private_path(folder));
  if (::stat(folder.c_str(), &st) != 0) return fail(storage_message::kUnavailable);
  if (!S_ISDIR(st.st_mode)) return fail(storage_message::kUnsafeDirectory);
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(storage_message::kUnavailable);
  }
  return {};
}

Status check_private_path(std::string_view path_view) {
  std::string path(path_view);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(storage_message::kUnavailable);
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (S_ISREG(st.st_mode) && st.st_nlink != 1)) {
    return fail(storage_message::kUnsafePath);
  }
  return {};
}

Result<UniqueFd> open_private_new(std::string_view path) {
  UniqueFd fd(open_retrying(std::string(path).c_str(), kNewFileFlags, 0600));
  if (!fd.valid()) return fail(storage_message::kUnavailable);
  return fd;
}

Result<OpenedFile> open_private_regular(std::string_view path) {
  UniqueFd fd(open_retrying(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(storage_message::kUnavailable);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(storage_message::kUnavailable);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_uid != ::geteuid()) {
    return fail(storage_message::kUnsafeFile);
  }
  return OpenedFile{std::move(fd), to_status(st)};
}

Result<UniqueFd> open_private_read(std::string_view path) {
  LW_ASSIGN_OR_RETURN(OpenedFile file, open_private_regular(path));
  if (file.status.permissions() != 0600 && ::fchmod(file.fd.get(), 0600) != 0) {
    return fail(storage_message::kUnavailable);
  }
  return std::move(file.fd);
}

Result<std::string> read_private_fd(UniqueFd fd, uint64_t limit) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(storage_message::kUnavailable);
  uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  if (size > limit) return fail(storage_message::kTooLarge);
  // One byte past the limit is enough to learn that the file grew beyond it.
  uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(size + 1, cap)));
  char buffer[65536];
  while (bytes.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, cap - bytes.size()));
    ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(storage_message::kUnavailable);
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  fd.reset();
  if (bytes.size() > limit) return fail(storage_message::kTooLarge);
  return bytes;
}

Result<std::string> read_private_file(std::string_view path, uint64_t limit) {
  LW_ASSIGN_OR_RETURN(UniqueFd fd, open_private_read(path));
  return read_private_fd(std::move(fd), limit);
}

Result<std::string> open_capability_file(std::string_view path, uint64_t limit) {
  LW_ASSIGN_OR_RETURN(OpenedFile file, open_private_regular(path));
  if ((file.status.mode & 0077) != 0) return fail(storage_message::kCapabilityExposed);
  return read_private_fd(std::move(file.fd), limit);
}

Status write_private_file(std::string_view target_view, std::string_view bytes) {
  std::string target(target_view);
  std::optional<std::string> parent = path_parent(target);
  if (!parent) return fail(storage_message::kNoParent);
  LW_RETURN_IF_ERROR(ensure_private_dir(*parent));

  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    LW_RETURN_IF_ERROR(check_private_path(target));
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(storage_message::kUnsafeFile);
  }

  Result<std::string> uuid = new_uuid_v4();
  if (!uuid.ok()) return fail(storage_message::kUnavailable);
  std::string temporary = join_path(*parent, ".private-" + *uuid + ".tmp");

  UniqueFd fd(open_retrying(temporary.c_str(), kNewFileFlags, 0600));
  if (!fd.valid()) return fail(storage_message::kUnavailable);
  bool written = write_all(fd.get(), bytes) && full_sync(fd.get());
  bool closed = fd.reset();
  if (!written || !closed || rename_file(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail(storage_message::kUnavailable);
  }

  UniqueFd folder(open_retrying(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)sync_folder(std::move(folder));
  return {};
}

Status sync_folder(UniqueFd fd) {
  bool synced = full_sync(fd.get());
  fd.reset();
  if (!synced) return fail(storage_message::kUnavailable);
  return {};
}

RenameHook set_rename_hook_for_testing(RenameHook hook) { return rename_hook.exchange(hook); }

}  // namespace lanternwick
