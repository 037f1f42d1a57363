#include "core/files/data_folder.h"

#include <system_error>

#include "base/path_components.h"
#include "base/text.h"
#include "core/files/private_storage.h"
#include "base/utf8.h"

namespace lanternwick {

Result<std::filesystem::path> default_data_dir(const platform::EnvLookup& env) {
  std::optional<std::filesystem::path> folder = platform::default_data_folder(env);
  if (!folder) return Error{kDataDirUnavailable};
  return *folder;
}

Status check_data_dir_path(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return Error{storage_message::kPathNotAbsolute};
  return {};
}

bool own_sign_in_off(std::string_view data_dir) {
  Result<std::string> bytes = read_private_file(join_path(data_dir, "own-sign-in"), 64);
  if (!bytes.ok()) return false;
  return trim_unicode_white_space(utf8_lossy(*bytes)) == "off";
}

bool codex_route_on(std::string_view data_dir) {
  // White space around the word does not count, however much of it a hand edit left.
  constexpr size_t kMarkerLimit = size_t{1} << 20;
  Result<std::string> bytes = read_private_file(join_path(data_dir, "codex-route"), kMarkerLimit);
  if (!bytes.ok()) return false;
  return trim_unicode_white_space(utf8_lossy(*bytes)) == "on";
}

Status write_codex_route_marker(std::string_view data_dir, bool on) {
  return write_private_file(join_path(data_dir, "codex-route"), on ? "on\n" : "off\n");
}

bool same_data_folder(std::string_view a, std::string_view b) {
  if (paths_equal(a, b)) return true;
  std::error_code a_error, b_error;
  const std::filesystem::path a_found = std::filesystem::canonical(std::filesystem::path(a), a_error);
  const std::filesystem::path b_found = std::filesystem::canonical(std::filesystem::path(b), b_error);
  return !a_error && !b_error && paths_equal(a_found.string(), b_found.string());
}

bool is_default_data_dir(std::string_view folder, const platform::EnvLookup& env) {
  Result<std::filesystem::path> default_dir = default_data_dir(env);
  return default_dir.ok() && same_data_folder(folder, default_dir->string());
}

bool names_default_data_dir(std::string_view folder, const platform::EnvLookup& env) {
  Result<std::filesystem::path> default_dir = default_data_dir(env);
  return default_dir.ok() && paths_equal(folder, default_dir->string());
}

std::string tool_command_words(std::string_view program, const std::optional<std::string>& data_dir) {
  std::string words = shell_quote(program, ShellQuote::when_needed);
  if (data_dir) words += " --data-dir " + shell_quote(*data_dir, ShellQuote::when_needed);
  return words;
}

std::string tool_words_for_folder(std::string_view program, const std::filesystem::path& data_dir) {
  const bool elsewhere = !data_dir.empty() && !is_default_data_dir(data_dir.string());
  return tool_command_words(program, elsewhere ? std::optional(utf8_lossy(data_dir.string())) : std::nullopt);
}

std::optional<FolderWriteFailure> probe_folder_write(const std::filesystem::path& folder) {
  const std::string probe = (folder / ".write-probe").string();
  auto failed = [](platform::OsError error) {
    return std::optional<FolderWriteFailure>(FolderWriteFailure{error.text(), error.no_space()});
  };
  platform::OsResult<UniqueFd> fd = platform::open_file(
      probe, {.access = platform::Access::write, .create = true, .truncate = true, .follow_links = false, .mode = 0600});
  if (!fd.ok()) return failed(fd.error());
  std::optional<FolderWriteFailure> failure;
  if (platform::OsStatus put = platform::write_all(fd->get(), std::string(4096, '\0')); !put.ok()) {
    failure = failed(put.error());
  } else if (platform::OsStatus synced = platform::full_sync(fd->get()); !synced.ok()) {
    failure = failed(synced.error());
  }
  (void)fd->reset();
  (void)platform::remove_file(probe);
  return failure;
}

}  // namespace lanternwick
