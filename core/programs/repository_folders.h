// Repository folders: whether one folder is the top of a git working tree, and where its git
// folder, its shared (common) git folder and its origin remote are, read from a handful of small
// files without running git; and the removal of neighbouring repeats from a list of folders.
// Thread-safety: no state; any thread may call. resolve_git_dir reads files and belongs on a
// blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanternwick {

struct GitLocation {
  std::filesystem::path common_dir;  // canonical; holds "config", "worktrees" and the objects
  std::filesystem::path git_dir;     // as found: F/.git or the ".git" file's gitdir, not canonical
  std::filesystem::path work_folder;
  std::optional<std::string> remote;      // parse_git_remote of the origin URL
  std::optional<std::string> origin_url;  // the origin URL as written in config, trimmed
  bool dot_git_is_folder = false;         // false for a linked worktree or a submodule checkout
};

// Looks at `folder` only (never its parents). Nothing when it is not the top of a usable
// working tree: no ".git", a ".git" that is a link, a ".git" file that does not begin with
// "gitdir:", or a common folder that does not exist.
std::optional<GitLocation> resolve_git_dir(const std::filesystem::path& folder);

// The origin of the repository that holds `folder`, as two machines compare it
// (`repository_origin_key`): the first folder from `folder` up that is the top of a working tree
// gives it. Nothing when no folder up is one, or its origin URL is missing or not a remote.
std::optional<std::string> repository_origin_of(const std::filesystem::path& folder);

// The same repository's origin as a network remote (`parse_git_remote`): nothing as above, and
// nothing for an origin that is a local path or a "file://" URL.
std::optional<std::string> repository_remote_of(const std::filesystem::path& folder);

// The text of a regular file (links followed) of at most `limit` bytes that is valid UTF-8;
// none for anything else. Never blocks on a named pipe.
std::optional<std::string> read_small_text_file(const std::string& path, uint64_t limit);

// Removes each path equal (component by component) to the path kept just before it.
void dedup_paths(std::vector<std::filesystem::path>& paths);

}  // namespace lanternwick
