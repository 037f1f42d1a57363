#include "runtime/monitor/folder_scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/programs/repository_folders.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr size_t kListingLimit = 4096;
constexpr uint64_t kLinkFileLimit = 4096;
constexpr int64_t kAwaitGit = 600;

enum class SourceKind : uint8_t { siblings, linked_worktrees };
struct Source {
  std::string path;
  SourceKind kind;
  friend auto operator<=>(const Source&, const Source&) = default;
};

uint64_t mix(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return (hash ^ 0xff) * 1099511628211ull;  // a separator no text byte sequence can fake
}
uint64_t mix_count(uint64_t hash, size_t count) { return mix(hash, std::to_string(count)); }

bool has_git_entry(const std::string& folder) { return platform::file_status(folder + "/.git").ok(); }

bool is_home(const std::string& folder) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = platform::process_env(name);
    if (!value) continue;
    if (paths_equal(folder, *value)) return true;
    std::error_code ec;
    fs::path canonical = fs::canonical(*value, ec);
    if (!ec && paths_equal(folder, canonical.string())) return true;
  }
  return false;
}

// The worktree folder a linked worktree's "gitdir" file names; none when the file cannot be read
// (`complete` turns false) or its folder cannot be resolved.
std::optional<std::string> linked_worktree(const fs::path& admin, bool& complete) {
  std::optional<std::string> text = read_small_text_file((admin / "gitdir").string(), kLinkFileLimit);
  if (!text) {
    complete = false;
    return std::nullopt;
  }
  fs::path named(std::string(trim_unicode_white_space(*text)));
  if (named.is_relative()) named = admin / named;
  // By components: a text ending in a separator still names the worktree's ".git".
  std::optional<std::string> parent = path_parent(named.string());
  if (!parent || parent->empty()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*parent, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

}  // namespace

std::string path_key(const std::string& path) {
  std::string key = fs::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

uint64_t groups_fingerprint(const std::vector<Project>& groups) {
  uint64_t hash = 14695981039346656037ull;
  for (const Project& g : groups) {
    hash = mix(hash, g.pool);
    hash = mix_count(hash, g.folders.size());
    for (const std::string& f : g.folders) hash = mix(hash, f);
    hash = mix_count(hash, g.sources.size());
    for (const std::string& s : g.sources) hash = mix(hash, s);
  }
  return hash;
}

std::optional<platform::FileTime> repository_config_time(const std::string& folder) {
  std::optional<GitLocation> git = resolve_git_dir(folder);
  if (!git) return std::nullopt;
  auto status = platform::file_status((git->common_dir / "config").string());
  if (!status.ok()) return std::nullopt;
  return status->modified;
}

std::vector<std::string> scan_recent_folders(SuggestionScan& scan, const std::vector<Project>& groups, int64_t now) {
  std::vector<std::string> found;
  if (groups.empty()) return found;
  const uint64_t fingerprint = groups_fingerprint(groups);
  if (fingerprint != scan.fingerprint) {
    scan = SuggestionScan{};
    scan.fingerprint = fingerprint;
  }

  std::vector<Source> sources;
  for (const Project& g : groups) {
    for (const std::string& f : g.folders) {
      const fs::path folder(path_key(f));
      const fs::path parent = folder.parent_path();
      if (!parent.empty() && parent != folder && parent != parent.parent_path() && !is_home(parent.string())) {
        sources.push_back({parent.string(), SourceKind::siblings});
      }
      if (std::optional<GitLocation> git = resolve_git_dir(folder)) {
        const fs::path worktrees = git->common_dir / "worktrees";  // shared by all its checkouts
        auto status = platform::file_status(worktrees.string());
        if (status.ok() && status->is_directory()) sources.push_back({path_key(worktrees.string()), SourceKind::linked_worktrees});
      }
    }
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  auto consider = [&](const std::string& candidate) {
    const std::string key = path_key(candidate);
    if (scan.settled_folders.contains(key) || scan.awaiting_git.contains(key)) return;
    if (has_git_entry(key)) {
      found.push_back(key);
    } else {
      scan.awaiting_git[key] = now;
    }
  };
  for (const Source& source : sources) {
    auto status = platform::file_status(source.path);
    if (!status.ok()) continue;
    const platform::FileTime modified = status->modified;
    auto known = scan.folder_times.find(source.path);
    if (known != scan.folder_times.end() && known->second == modified) continue;
    std::error_code ec;
    fs::directory_iterator it(source.path, ec);
    if (ec) continue;
    bool complete = true;
    size_t examined = 0;
    for (; it != fs::directory_iterator() && examined < kListingLimit; it.increment(ec), ++examined) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      if (source.kind == SourceKind::siblings) {
        std::error_code type_ec;
        const bool folder = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
        if (type_ec || !folder) continue;
        consider(entry.path().string());
      } else if (std::optional<std::string> worktree = linked_worktree(entry.path(), complete)) {
        consider(*worktree);
      }
    }
    // A listing that broke off is read again on the next pass.
    if (ec) complete = false;
    if (complete) scan.folder_times[source.path] = modified;
  }

  for (auto it = scan.awaiting_git.begin(); it != scan.awaiting_git.end();) {
    if (has_git_entry(it->first)) {
      found.push_back(it->first);
      it = scan.awaiting_git.erase(it);
      continue;
    }
    auto status = platform::file_status(it->first);
    if (now - it->second <= kAwaitGit && status.ok() && status->is_directory()) {
      ++it;
      continue;
    }
    scan.settled_folders.insert(it->first);
    it = scan.awaiting_git.erase(it);
  }

  std::erase_if(scan.config_times, [](const auto& entry) { return !has_git_entry(entry.first); });
  for (const auto& entry : scan.config_times) {
    if (repository_config_time(entry.first) != entry.second) found.push_back(entry.first);
  }
  for (const std::string& folder : scan.requeued) found.push_back(folder);
  scan.requeued.clear();
  // Ordered component by component, each compared byte by byte: "/a/b" comes before "/a-b".
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    const std::vector<std::string> x = path_components(a), y = path_components(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace lanternwick
