#include "core/sessions/person_files.h"

#include "platform/files.h"

namespace lanternwick {

std::optional<std::string> read_regular_file(std::string_view path, uint64_t limit, bool follow_links) {
  platform::OpenOptions options;
  options.follow_links = follow_links;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> fd = platform::open_file(std::string(path), options);
  if (!fd.ok()) return std::nullopt;
  platform::OsResult<platform::FileStatus> status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular() || status->size > limit) return std::nullopt;
  // The size is checked again on what was read: the file may have grown since.
  platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), limit + 1);
  if (!bytes.ok() || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_person_file(std::string_view path, uint64_t limit) {
  return read_regular_file(path, limit, true);
}

}  // namespace lanternwick
