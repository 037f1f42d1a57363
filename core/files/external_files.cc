#include "core/files/external_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/path_components.h"

namespace lanternwick {
namespace {

Error unsafe() { return Error{external_file_message::kUnsafe}; }
Error lock_lost() { return Error{external_file_message::kLockLost}; }

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

Status check_path_components(std::string_view path_view) {
  if (path_view.empty() || path_view.front() != '/') return unsafe();
  std::optional<std::string> current(path_view);
  while (current) {
    struct stat st;
    if (::lstat(current->c_str(), &st) != 0) {
      if (errno != ENOENT) return unsafe();
    } else if (S_ISLNK(st.st_mode)) {
      return unsafe();
    }
    current = path_parent(*current);
  }
  return {};
}

Result<UniqueFd> resolve_checked_path(std::string_view path) {
  LW_RETURN_IF_ERROR(check_path_components(path));
  int fd;
  do {
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lock_lost();
  return UniqueFd(fd);
}

Result<FileIdentity> stat_opened_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unsafe();
  return FileIdentity{static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<UniqueFd> open_verified_file(std::string_view path, FileIdentity recorded) {
  LW_ASSIGN_OR_RETURN(UniqueFd fd, resolve_checked_path(path));
  LW_ASSIGN_OR_RETURN(FileIdentity identity, stat_opened_file(fd.get()));
  if (identity != recorded) return lock_lost();
  return fd;
}

std::string canonicalize_existing_prefix(std::string_view path_view) {
  std::string current(path_view);
  std::vector<std::string> set_aside;  // nearest to the leaf first
  while (true) {
    if (std::optional<std::string> resolved = real_path(current)) {
      std::string out = *resolved;
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) out = join_path(out, *it);
      return out;
    }
    std::optional<std::string> last = path_last_component(current);
    std::optional<std::string> parent = path_parent(current);
    if (!last || !is_plain_name(*last) || !parent) return std::string(path_view);
    set_aside.push_back(*last);
    current = *parent;
  }
}

}  // namespace lanternwick
