// The agents' launch files in the data folder ("launch.command", "launch.ps1", "config.toml" and
// "lanternwick-route.json" of every entry of "runtimes", "homes" and "shell"), which name the
// local proxy by its address and carry its capabilities. When the proxy's port changes they are
// pointed at the new address, and a rotated token's capabilities are carried over.
// Only the user's own regular files with one link are touched, reached without following a
// symbolic link at the folder, the entry or the file; no other file is read or written.
// Thread-safety: no state; blocks on the file system (run it through the bridge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lanternwick {

// A launch file larger than this is left alone.
inline constexpr uint64_t kLaunchFileLimit = 262'144;

// Rewrites every launch file whose UTF-8 text holds "http://127.0.0.1:<old_port>/": each such
// address becomes the new port's, then each (old, new) pair of `replacements` is replaced in
// order. The executables ("launch.command", "launch.ps1") get mode 0700 again. Gives how many
// files were rewritten (a failed write or mode change does not count); failures are not reported.
size_t repoint_launch_files(const std::filesystem::path& data_folder, uint16_t old_port, uint16_t new_port,
                            const std::vector<std::pair<std::string, std::string>>& replacements);

}  // namespace lanternwick
