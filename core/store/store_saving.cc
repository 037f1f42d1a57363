#include "core/store/store_saving.h"

#include "base/identifiers.h"
#include "core/files/private_storage.h"
#include "core/records/store_file.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/unique_fd.h"

namespace lanternwick {
namespace {

Error error(std::string_view text) { return Error{std::string(text)}; }

// The new file that replaces "accounts.json": only ever written.
constexpr platform::OpenOptions kTemporaryFile{.access = platform::Access::write,
                                               .create = true,
                                               .exclusive = true,
                                               .follow_links = false,
                                               .non_blocking = true,
                                               .mode = 0600};

}  // namespace

Status check_store_directory(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (text.empty() || text[0] != '/') return error("Account storage path must be absolute");
  platform::OsResult<platform::FileStatus> st = platform::link_status(text);
  if (!st.ok()) {
    if (!st.error().not_found()) return private_storage_error();
    // The missing parents are made private too, each folder with mode 0700 from its creation.
    if (!create_folders(text, 0700)) return private_storage_error();
  } else if (!st->is_directory()) {
    return error("Unsafe account storage directory");
  }
  st = platform::link_status(text);
  if (!st.ok()) return private_storage_error();
  if (!st->is_directory() || st->owner != platform::effective_user_id()) {
    return error("Unsafe account storage directory");
  }
  if (st->permissions() != 0700 && !platform::change_mode(text, 0700).ok()) return private_storage_error();
  return {};
}

Status check_private_file(int fd) {
  platform::OsResult<platform::FileStatus> st = platform::descriptor_status(fd);
  if (!st.ok()) return private_storage_error();
  if (!st->is_regular() || st->link_count != 1 || st->owner != platform::effective_user_id()) {
    return error("Unsafe account storage file");
  }
  if (!platform::change_descriptor_mode(fd, 0600).ok()) return private_storage_error();
  return {};
}

Status save_store_file(const std::filesystem::path& folder, const Snapshot& snapshot) {
  LW_RETURN_IF_ERROR(check_store_directory(folder));
  const std::string target = (folder / "accounts.json").string();
  platform::OsResult<platform::FileStatus> st = platform::link_status(target);
  if (!st.ok()) {
    if (!st.error().not_found()) return private_storage_error();
  } else if (!st->is_regular()) {
    return error("Unsafe account metadata file");
  }

  auto text = store_file_text(snapshot);
  if (!text.ok()) return text.error();

  auto uuid = new_uuid_v4();
  if (!uuid.ok()) return private_storage_error();
  const std::string temporary = (folder / (".accounts-" + *uuid + ".tmp")).string();
  platform::OsResult<UniqueFd> fd = platform::open_file(temporary, kTemporaryFile);
  if (!fd.ok()) return private_storage_error();

  Status outcome = check_private_file(fd->get());
  if (outcome.ok() &&
      (!write_all(fd->get(), *text) || !full_sync(fd->get()) || !move_into_place(temporary, target))) {
    outcome = private_storage_error();
  }
  if (!outcome.ok()) {
    (void)platform::remove_file(temporary);
    return outcome;
  }
  // The rename is made durable by syncing the folder; failing that, the save has still happened.
  platform::OsResult<UniqueFd> folder_fd = platform::open_file(folder.string(), {.directory = true});
  if (folder_fd.ok()) (void)sync_folder(std::move(*folder_fd));
  return {};
}

}  // namespace lanternwick
