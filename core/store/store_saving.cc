#include "core/store/store_saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/identifiers.h"
#include "core/files/private_storage.h"
#include "platform/unique_fd.h"
#include "core/records/store_file.h"

namespace lanternwick {
namespace {

Error error(std::string_view text) { return Error{std::string(text)}; }

int fchmod_retrying(int fd, mode_t mode) {
  int rc;
  do rc = ::fchmod(fd, mode); while (rc != 0 && errno == EINTR);
  return rc;
}

int chmod_retrying(const char* path, mode_t mode) {
  int rc;
  do rc = ::chmod(path, mode); while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Status check_store_directory(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (text.empty() || text[0] != '/') return error("Account storage path must be absolute");
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return private_storage_error();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || chmod_retrying(folder.c_str(), 0700) != 0) return private_storage_error();
  } else if (!S_ISDIR(st.st_mode)) {
    return error("Unsafe account storage directory");
  }
  if (::lstat(folder.c_str(), &st) != 0) return private_storage_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return error("Unsafe account storage directory");
  if ((st.st_mode & 07777) != 0700 && chmod_retrying(folder.c_str(), 0700) != 0) {
    return private_storage_error();
  }
  return {};
}

Status check_private_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return private_storage_error();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return error("Unsafe account storage file");
  }
  if (fchmod_retrying(fd, 0600) != 0) return private_storage_error();
  return {};
}

Status save_store_file(const std::filesystem::path& folder, const Snapshot& snapshot) {
  LW_RETURN_IF_ERROR(check_store_directory(folder));
  const auto target = folder / "accounts.json";
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return private_storage_error();
  } else if (!S_ISREG(st.st_mode)) {
    return error("Unsafe account metadata file");
  }

  auto text = store_file_text(snapshot);
  if (!text.ok()) return text.error();

  auto uuid = new_uuid_v4();
  if (!uuid.ok()) return private_storage_error();
  const auto temporary = folder / (".accounts-" + *uuid + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return private_storage_error();

  Status outcome = check_private_file(fd);
  if (outcome.ok() && (!write_all(fd, *text) || !full_sync(fd) ||
                       ::rename(temporary.c_str(), target.c_str()) != 0)) {
    outcome = private_storage_error();
  }
  if (!outcome.ok()) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return outcome;
  }
  // The rename is made durable by syncing the folder; failing that, the save has still happened.
  if (int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
    (void)sync_folder(UniqueFd(folder_fd));
  }
  ::close(fd);
  return {};
}

}  // namespace lanternwick
