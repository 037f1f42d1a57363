#include "core/files/private_storage.h"

#include <algorithm>
#include <atomic>

#include "base/identifiers.h"
#include "base/path_components.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

Error fail(const char* message) { return Error{message}; }

constexpr platform::OpenOptions kNewFile{.access = platform::Access::read_write,
                                         .create = true,
                                         .exclusive = true,
                                         .follow_links = false,
                                         .non_blocking = true,
                                         .mode = 0600};

std::atomic<RenameHook> rename_hook{nullptr};

}  // namespace

bool create_folders(std::string_view folder, uint32_t mode) {
  std::string prefix;
  for (const std::string& part : path_components(folder)) {
    prefix = join_path(prefix, part);
    if (part == "/") continue;
    platform::OsStatus made = platform::make_folder(prefix, mode);
    if (!made.ok() && !made.error().already_exists()) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) { return platform::write_all(fd, bytes).ok(); }

Error storage_unavailable_error(int /*os_error*/) { return fail(storage_message::kUnavailable); }

bool full_sync(int fd) { return platform::full_sync(fd).ok(); }

bool move_into_place(const std::string& from, const std::string& to) {
  RenameHook hook = rename_hook.load();
  return hook ? hook(from.c_str(), to.c_str()) == 0 : platform::rename_file(from, to).ok();
}

Status ensure_private_dir(std::string_view folder_view) {
  std::string folder(folder_view);
  if (folder.empty() || folder.front() != '/') return fail(storage_message::kPathNotAbsolute);
  if (!platform::file_status(folder).ok() && !create_folders(folder, 0700)) return fail(storage_message::kUnavailable);
  LW_RETURN_IF_ERROR(check_private_path(folder));
  platform::OsResult<FileStatus> st = platform::file_status(folder);
  if (!st.ok()) return fail(storage_message::kUnavailable);
  if (!st->is_directory()) return fail(storage_message::kUnsafeDirectory);
  if (st->permissions() != 0700 && !platform::change_mode(folder, 0700).ok()) {
    return fail(storage_message::kUnavailable);
  }
  return {};
}

Status check_private_path(std::string_view path) {
  platform::OsResult<FileStatus> st = platform::link_status(std::string(path));
  if (!st.ok()) return fail(storage_message::kUnavailable);
  if (st->is_symlink() || st->owner != platform::effective_user_id() || (st->is_regular() && st->link_count != 1)) {
    return fail(storage_message::kUnsafePath);
  }
  return {};
}

Result<UniqueFd> open_private_new(std::string_view path) {
  platform::OsResult<UniqueFd> fd = platform::open_file(std::string(path), kNewFile);
  if (!fd.ok()) return fail(storage_message::kUnavailable);
  return std::move(*fd);
}

Result<OpenedFile> open_private_regular(std::string_view path) {
  platform::OsResult<UniqueFd> fd =
      platform::open_file(std::string(path), {.follow_links = false, .non_blocking = true});
  if (!fd.ok()) return fail(storage_message::kUnavailable);
  platform::OsResult<FileStatus> st = platform::descriptor_status(fd->get());
  if (!st.ok()) return fail(storage_message::kUnavailable);
  if (!st->is_regular() || st->link_count > 1 || st->owner != platform::effective_user_id()) {
    return fail(storage_message::kUnsafeFile);
  }
  return OpenedFile{std::move(*fd), *st};
}

Result<UniqueFd> open_private_read(std::string_view path) {
  LW_ASSIGN_OR_RETURN(OpenedFile file, open_private_regular(path));
  if (file.status.permissions() != 0600 && !platform::change_descriptor_mode(file.fd.get(), 0600).ok()) {
    return fail(storage_message::kUnavailable);
  }
  return std::move(file.fd);
}

Result<std::string> read_private_fd(UniqueFd fd, uint64_t limit) {
  platform::OsResult<FileStatus> st = platform::descriptor_status(fd.get());
  if (!st.ok()) return fail(storage_message::kUnavailable);
  if (st->size > limit) return fail(storage_message::kTooLarge);
  // One byte past the limit is enough to learn that the file grew beyond it.
  uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  platform::OsResult<std::string> bytes = platform::read_up_to(fd.get(), cap);
  if (!bytes.ok()) return fail(storage_message::kUnavailable);
  fd.reset();
  if (bytes->size() > limit) return fail(storage_message::kTooLarge);
  return std::move(*bytes);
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
  std::optional<std::string> parent = path_parent(std::string(target_view));
  if (!parent) return fail(storage_message::kNoParent);
  LW_RETURN_IF_ERROR(ensure_private_dir(*parent));
  return write_file_in_place(target_view, bytes);
}

Status write_file_in_place(std::string_view target_view, std::string_view bytes) {
  std::string target(target_view);
  std::optional<std::string> parent = path_parent(target);
  if (!parent) return fail(storage_message::kNoParent);

  if (platform::link_status(target).ok()) {
    LW_RETURN_IF_ERROR(check_private_path(target));
    platform::OsResult<FileStatus> st = platform::file_status(target);
    if (!st.ok() || !st->is_regular()) return fail(storage_message::kUnsafeFile);
  }

  Result<std::string> uuid = new_uuid_v4();
  if (!uuid.ok()) return fail(storage_message::kUnavailable);
  std::string temporary = join_path(*parent, ".private-" + *uuid + ".tmp");

  platform::OsResult<UniqueFd> fd = platform::open_file(temporary, kNewFile);
  if (!fd.ok()) return fail(storage_message::kUnavailable);
  bool written = write_all(fd->get(), bytes) && full_sync(fd->get());
  bool closed = fd->reset();
  if (!written || !closed || !move_into_place(temporary, target)) {
    (void)platform::remove_file(temporary);
    return fail(storage_message::kUnavailable);
  }

  platform::OsResult<UniqueFd> folder = platform::open_file(*parent, {.directory = true});
  if (folder.ok()) (void)sync_folder(std::move(*folder));
  return {};
}

Status write_private_script(std::string_view target, std::string_view bytes) {
  LW_RETURN_IF_ERROR(write_private_file(target, bytes));
  // The mode is set on the file just put in place, never through a link put there since.
  platform::OsResult<UniqueFd> fd = platform::open_file(
      std::string(target), {.access = platform::Access::read, .follow_links = false, .non_blocking = true});
  if (!fd.ok() || !platform::change_descriptor_mode(fd->get(), 0700).ok()) return fail(storage_message::kPermissions);
  return {};
}

Status rename_private_file(const std::string& from, const std::string& to) {
  if (!move_into_place(from, to)) return fail(storage_message::kUnavailable);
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
