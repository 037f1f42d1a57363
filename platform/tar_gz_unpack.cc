#include "platform/tar_gz_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <vector>

#include "platform/files.h"

namespace lanternwick::platform {
namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error refused(std::string_view name, std::string_view why) {
  return Error{"The update archive holds an entry it may not (" + std::string(name) + ": " + std::string(why) +
                   "), so it was not installed.",
               "archive_entry_refused"};
}

// The entry's name split into components, or none when it is absolute, empty or climbs out.
// "./" components and a trailing slash are dropped.
bool relative_components(std::string_view name, std::vector<std::string>& out) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return !out.empty();
}

Status sync_path(const std::string& path, bool directory) {
  OsResult<UniqueFd> fd = open_file(path, {.follow_links = false, .directory = directory});
  if (!fd.ok() || !full_sync(fd->get()).ok()) {
    return Error{"The update could not be written to disk.", "archive_write_failed"};
  }
  return {};
}

}  // namespace

Status unpack_tar_gz(std::string_view bytes, const std::string& into, const UnpackLimits& limits) {
  const Error unreadable{"The update archive could not be read, so it was not installed.", "archive_unreadable"};
  const Error write_failed{"The update could not be written to disk.", "archive_write_failed"};
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  if (!reader) return unreadable;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return unreadable;

  std::set<std::string> folders;  // made here, relative to `into`; synced at the end
  uint64_t entries = 0;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return unreadable;
    if (++entries > limits.max_entries) {
      return Error{"The update archive holds too many entries, so it was not installed.", "archive_too_large"};
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    std::vector<std::string> parts;
    if (!relative_components(name, parts)) return refused(name, "not a relative name");
    mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return refused(name, "not a file or folder");
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return refused(name, "a link");
    }

    // Every folder on the way must be one this unpacking made: nothing else is inside `into`, so
    // no link can lead out.
    std::string relative;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      relative += (i ? "/" : "") + parts[i];
      if (!folders.count(relative)) {
        if (!make_folder(into + "/" + relative, 0755).ok()) return write_failed;
        folders.insert(relative);
      }
    }
    relative += (parts.size() > 1 ? "/" : "") + parts.back();
    const std::string path = into + "/" + relative;
    if (type == AE_IFDIR) {
      if (!folders.count(relative)) {
        if (!make_folder(path, 0755).ok()) return refused(name, "named twice");
        folders.insert(relative);
      }
      continue;
    }
    if (folders.count(relative)) return refused(name, "named twice");
    const uint32_t mode = (archive_entry_perm(entry) & 0100) ? 0755 : 0644;
    OsResult<UniqueFd> fd = open_file(
        path, {.access = Access::write, .create = true, .exclusive = true, .follow_links = false, .mode = mode});
    if (!fd.ok()) return fd.error().already_exists() ? refused(name, "named twice") : write_failed;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) return unreadable;
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total > limits.max_bytes) {
        return Error{"The update archive is too large, so it was not installed.", "archive_too_large"};
      }
      if (!write_all(fd->get(), std::string_view(buffer, static_cast<size_t>(n))).ok()) return write_failed;
    }
    if (!full_sync(fd->get()).ok()) return write_failed;
  }
  for (const std::string& folder : folders) LW_RETURN_IF_ERROR(sync_path(into + "/" + folder, true));
  return sync_path(into, true);
}

}  // namespace lanternwick::platform
