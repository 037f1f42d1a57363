// One row of the shell map ("map.json" in the data folder's "shell" folder, beside its
// "version" 1), which tells a hooked terminal the group and context of a folder, and the test a
// row must pass before anyone acts on it.
// Thread-safety: plain data and a pure function.
#pragma once

#include <string>

namespace lanternwick {

namespace shell_map {

struct Row {
  std::string folder;
  std::string pool;
  std::string context;
  // Whether `claude` and `codex` run in the group's shell homes in this folder.
  bool claude = false;
  bool codex = false;
  friend bool operator==(const Row&, const Row&) = default;
};

}  // namespace shell_map

// A row is usable when its folder is absolute and free of control characters, its context is
// 1 to 256 bytes with no control character or Unicode white space, and its pool passes the same
// test, holds only ASCII letters, digits, ".", "_" and "-", and does not begin with ".".
// Only folder, pool and context are examined; the flags play no part. Callers act only when at least one row passes.
bool is_usable_shell_map_row(const shell_map::Row& row);

}  // namespace lanternwick
