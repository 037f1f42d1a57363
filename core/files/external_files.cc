#include "core/files/external_files.h"

#include <optional>
#include <vector>

#include "base/path_components.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

Error unsafe() { return Error{external_file_message::kUnsafe}; }
Error lock_lost() { return Error{external_file_message::kLockLost}; }

}  // namespace

Status check_path_components(std::string_view path_view) {
  if (path_view.empty() || path_view.front() != '/') return unsafe();
  std::optional<std::string> current(path_view);
  while (current) {
    platform::OsResult<platform::FileStatus> st = platform::link_status(*current);
    if (!st.ok()) {
      if (!st.error().not_found()) return unsafe();
    } else if (st->is_symlink()) {
      return unsafe();
    }
    current = path_parent(*current);
  }
  return {};
}

Result<UniqueFd> resolve_checked_path(std::string_view path) {
  LW_RETURN_IF_ERROR(check_path_components(path));
  platform::OsResult<UniqueFd> fd = platform::open_file(std::string(path), {});
  if (!fd.ok()) return lock_lost();
  return std::move(*fd);
}

Result<FileIdentity> stat_opened_file(int fd) {
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd);
  if (!st.ok()) return unsafe();
  return FileIdentity{static_cast<int64_t>(st->device), st->inode};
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
    if (std::optional<std::string> resolved = platform::real_path(current)) {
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
