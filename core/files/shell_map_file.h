// Reading the terminal folder map, "map.json" in the data folder's "shell" folder: which folders'
// terminals run `claude` and `codex` in a group's shell homes. The reader never fails; a map it
// cannot use is one of the outcomes "missing", "unreadable" or "unknown_version".
// Thread-safety: no state; every call reads the file system, so asynchronous code runs these
// through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell_map.h"

namespace lanternwick {

enum class ShellMapOutcome { ok, missing, unreadable, unknown_version };

// "ok", "missing", "unreadable" or "unknown_version".
std::string_view shell_map_word(ShellMapOutcome outcome);

struct ShellMap {
  ShellMapOutcome outcome = ShellMapOutcome::missing;
  // The rows in file order; empty unless the outcome is ok.
  std::vector<shell_map::Row> rows;
};

// The largest map read.
inline constexpr uint64_t kShellMapLimit = 1'048'576;

// Reads DATA/shell/map.json privately (no link, own regular file, at most 1 MiB). The file must
// be an object whose "version" is the unsigned whole number 1 (else unknown_version) with
// "rows", each row holding "folder", "pool", "context" (strings) and "claude", "codex"
// (booleans); one bad row makes the whole map unreadable. Of a repeated key the last counts.
ShellMap read_shell_map(const std::filesystem::path& data_dir);

// True when the map is read as a map and at least one of its rows is usable.
bool map_wants_hooks(const std::filesystem::path& data_dir);

// The distinct pools of the usable rows (only rows with "codex" true when `codex_only`), in the
// order of their first row.
std::vector<std::string> map_row_pools(const std::filesystem::path& data_dir, bool codex_only);

// What a terminal in `folder` gets, as one line "pool<TAB>context<TAB>claude home<TAB>codex
// home": the folder made canonical, the usable row whose folder holds it with the most path
// components decides; a home is DATA/shell/claude-<pool> or DATA/shell/codex-<pool> when the
// row's flag is set, else "-". None when the folder cannot be resolved or no usable row holds it.
std::optional<std::string> shell_env_line(const std::filesystem::path& data_dir, std::string_view folder);

}  // namespace lanternwick
