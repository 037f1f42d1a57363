#include "core/files/account_homes.h"

#include <filesystem>

#include "base/identifiers.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {

Result<std::optional<HomeAside>> set_account_home_aside(std::string_view data_dir, std::string_view account_id) {
  if (!is_uuid_text(account_id)) return Error{home_message::kInvalidAccount};
  const std::string homes = join_path(data_dir, "homes");
  const std::string home = join_path(homes, account_id);
  // A home that cannot be looked at, through links too, is none to remove.
  if (!platform::file_status(home).ok()) return std::optional<HomeAside>();
  platform::OsResult<platform::FileStatus> st = platform::link_status(home);
  if (!st.ok()) return Error{home_message::kUnavailable};
  if (st->is_symlink()) return Error{home_message::kUnsafe};
  LW_RETURN_IF_ERROR(check_private_path(home));
  Result<std::string> uuid = new_uuid_v4();
  if (!uuid.ok()) return Error{home_message::kUnavailable};
  HomeAside moved{join_path(homes, ".removing-" + *uuid), home};
  if (!platform::rename_file(moved.home, moved.aside).ok()) return Error{home_message::kCleanupFailed};
  return std::optional<HomeAside>(std::move(moved));
}

Status put_account_home_back(const HomeAside& home) {
  if (!platform::rename_file(home.aside, home.home).ok()) return Error{home_message::kCleanupFailed};
  return {};
}

Status delete_account_home_aside(const HomeAside& home) {
  std::error_code ec;
  std::filesystem::remove_all(home.aside, ec);
  if (ec) return Error{home_message::kCleanupFailed};
  return {};
}

}  // namespace lanternwick
