// The fingerprint of what the agent-home upkeep derives its files from: a 64-bit SipHash-1-3
// value (zero keys) fed with texts (bytes, then 0xFF), counts, yes/no bytes and optional times.
// `folder_route_fingerprint` condenses every input of the folder routes of Claude Code and Codex
// and of which accounts serve a group: the store's groups (pool, folders, organizations, switches,
// shared accounts), the accounts (group, provider, switch, organization identity), the
// organizations with their memberships and isolation, and, per folder, whether it is a directory
// and when its repository's worktree list last changed. Finding a folder's git directory reads files, so each
// folder's answer is kept against its ".git" entry's time and size and looked for again only
// when that entry changes. Values are only compared within one run.
// Thread-safety: `Fingerprint` and `FolderGitCache` belong to one caller at a time (the upkeep
// holds the cache's lock around the call). Blocks on file status reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/snapshot.h"

namespace lanternwick {

struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

class Fingerprint {
 public:
  void text(std::string_view t);
  void count(uint64_t n);
  void flag(bool b);
  void time(const std::optional<FileTime>& t);
  uint64_t finish() const;

 private:
  std::string bytes_;
};

// The modification time of `path`, following a final link or not; none when it cannot be read.
std::optional<FileTime> file_time(const std::string& path, bool follow_links);

struct FolderGitEntry {
  std::optional<FileTime> git_entry_time;
  uint64_t git_entry_size = 0;
  std::optional<std::filesystem::path> git_dir;
};

// Keyed by the folder's path components, so a trailing slash names the same folder.
using FolderGitCache = std::map<std::vector<std::string>, FolderGitEntry>;

uint64_t folder_route_fingerprint(const Snapshot& snapshot, std::string_view proxy_address, FolderGitCache& cache);

}  // namespace lanternwick
