// Unpacking a gzip-compressed tar archive held in memory into a fresh folder, through libarchive.
// The archive is outside input: only regular files and folders are written, every name must be
// relative and free of "..", and the entry count and the unpacked size are capped. Nothing is
// written outside the target folder; a refused archive leaves what was unpacked so far for the
// caller to remove with the folder.
// Thread-safety: any thread may call; it blocks on the file system, so asynchronous code runs it
// on the blocking side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick::platform {

struct UnpackLimits {
  uint64_t max_entries = 4096;
  uint64_t max_bytes = 512ull << 20;  // sum of the regular files' sizes
};

// Unpacks `archive` into the existing empty folder `into`. Files keep the archive's execute bit
// (mode 0755 or 0644), folders are 0755; each file is synced before it is closed, and each folder
// after its entries. Errors: "archive_unreadable", "archive_entry_refused", "archive_too_large",
// "archive_write_failed".
Status unpack_tar_gz(std::string_view archive, const std::string& into, const UnpackLimits& limits = {});

}  // namespace lanternwick::platform
