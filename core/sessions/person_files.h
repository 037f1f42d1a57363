// Reading the person's own agent files (Claude Code's "settings.json" and ".claude.json", Codex's
// "config.toml") to carry what they set up into an agent home. These files are the person's, may
// be links kept by a dotfiles manager, and are only ever read: links are followed, but only a
// regular file is read, never a pipe or device, and never more than the caller's limit.
// Thread-safety: no state; any thread. Blocks on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

// The settings and configuration files of the person's agents are read up to this size.
inline constexpr uint64_t kPersonSettingsLimit = 1ull << 20;

// The whole of a regular file of at most `limit` bytes, opened without blocking (a pipe never
// stalls the read) and through a link only when `follow_links`; none when it is missing, not a
// regular file, larger than `limit` or cannot be read.
std::optional<std::string> read_regular_file(std::string_view path, uint64_t limit, bool follow_links);

// A file of the person's: `read_regular_file` following links.
std::optional<std::string> read_person_file(std::string_view path, uint64_t limit);

}  // namespace lanternwick
