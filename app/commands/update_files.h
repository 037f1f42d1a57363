// The small files of the updater in the data folder ("auto-update", "update-restarted-at") and
// beside the installed copy: bounded reads that never block on a pipe, the whole-file replace of a
// setting, the restart marker's number and the test that the copy's folder takes new files.
// Thread-safety: any thread; each call blocks on the file system, so a loop calls it through the
// blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick::update_files {

// Restarts into an update are at least this many seconds apart unless it is urgent.
inline constexpr int64_t kRestartSpacing = 21600;

// `text` without the white space at either end.
std::string trimmed(std::string_view text);

// The whole of a small file, or none when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, uint64_t limit);

// The number of seconds a restart marker holds ("+" allowed, white space around it), or none.
std::optional<int64_t> parse_marker(std::string_view text);

// Until when a restart at `marker` (a marker ahead of `now` counts as now) holds automatic
// restarts off: `kRestartSpacing` after it, or none once that has passed. Any number a marker
// holds is taken, however far in the past.
std::optional<int64_t> restart_held_until(int64_t marker, int64_t now);

// Whether this user may write beside the copy (where the new tree is unpacked and swapped in).
bool can_write_beside(const std::filesystem::path& copy_folder);

}  // namespace lanternwick::update_files
