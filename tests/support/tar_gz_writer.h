// Writes gzip-compressed tar archives for tests, through libarchive's own writer, so a test can
// build exactly the entries it needs (links, devices, climbing names). Test binaries that include
// this link libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace lanternwick::testing {

struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content = {};  // a link's target for AE_IFLNK
  unsigned perm = 0644;
  bool hard_link = false;
};

// A gzip-compressed tar archive of `entries`, written by libarchive's writer.
inline std::string tar_gz(const std::vector<TarEntry>& entries, size_t capacity = 1 << 20) {
  std::string out(capacity, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hard_link) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.hard_link) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

}  // namespace lanternwick::testing
