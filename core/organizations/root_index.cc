#include "core/organizations/root_index.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/programs/repository_roots.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr size_t kFoldersTested = 32;

bool separator(char c) { return c == '/' || c == '\\'; }

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && separator(text.back())) text.remove_suffix(1);
  return text;
}

// The pieces of `text` split at slashes and backslashes, from the end: at most `count`.
std::vector<std::string_view> pieces_from_end(std::string_view text, size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() < count) {
    const size_t at = text.find_last_of("/\\");
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      break;
    }
    pieces.push_back(text.substr(at + 1));
    text = text.substr(0, at);
  }
  return pieces;
}

std::string repository_key(const RepositoryRoot& root) { return root.remote ? *root.remote : root.folder; }

// The folder above `folder` ("/a/b/" and "/a/b" both give "/a"); none at the top.
std::optional<std::string> parent_folder(const std::string& folder) {
  const std::string_view trimmed = without_trailing_separators(folder);
  const size_t at = trimmed.find_last_of('/');
  if (trimmed.empty() || at == std::string_view::npos) return std::nullopt;
  return at == 0 ? std::string("/") : std::string(trimmed.substr(0, at));
}

bool holds_git_entry(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return false;
  const std::string entry = folder.ends_with('/') ? folder + ".git" : folder + "/.git";
  return platform::link_status(entry).ok();
}

// The nearest folder at or above `folder` with a ".git" entry, testing at most 32 folders.
std::optional<std::string> nearest_git_folder(const std::string& folder) {
  std::optional<std::string> at = folder;
  for (size_t tested = 0; at && tested < kFoldersTested; ++tested) {
    if (holds_git_entry(*at)) return at;
    at = parent_folder(*at);
  }
  return std::nullopt;
}

bool past(std::chrono::steady_clock::time_point until) {
  return until != kNoDeadline && std::chrono::steady_clock::now() >= until;
}

}  // namespace

RootIndex collect_project_roots(const std::vector<Project>& groups, std::chrono::steady_clock::time_point until) {
  RootIndex index;
  for (const Project& group : groups) {
    if (past(until)) break;
    for (const RepositoryRoot& root : discover_repository_roots(group.folders)) {
      const std::string key = repository_key(root);
      index.root_names.try_emplace(key, root.name);
      index.folder_aliases.insert_or_assign(root.folder, key);
      for (const DerivedFolder& derived : root.derived) index.folder_aliases.insert_or_assign(derived.folder, key);
    }
  }
  std::map<std::string, size_t> carriers;
  for (const auto& [key, name] : index.root_names) ++carriers[name];
  for (auto& [key, name] : index.root_names) {
    if (carriers[name] < 2) continue;
    const std::vector<std::string_view> pieces = pieces_from_end(without_trailing_separators(key), 2);
    if (pieces.size() == 2 && !pieces[1].empty()) name += " (" + std::string(pieces[1]) + ")";
  }
  return index;
}

void walk_project_roots(RootIndex& index, const std::vector<std::string>& folders,
                        std::chrono::steady_clock::time_point until) {
  std::vector<std::pair<std::string, std::string>> nearest;  // folder, its nearest git folder
  for (const std::string& folder : folders) {
    if (folder.empty() || folder[0] != '/' || index.folder_aliases.contains(folder)) continue;
    if (past(until)) break;
    if (auto git = nearest_git_folder(folder)) nearest.emplace_back(folder, std::move(*git));
  }
  if (nearest.empty()) return;

  std::vector<std::string> repositories;
  for (const auto& pair : nearest) repositories.push_back(pair.second);
  std::sort(repositories.begin(), repositories.end());
  repositories.erase(std::unique(repositories.begin(), repositories.end()), repositories.end());
  std::erase_if(repositories, [&](const std::string& folder) { return index.folder_aliases.contains(folder); });

  for (const RepositoryRoot& root : discover_repository_roots(repositories)) {
    if (!root.remote) continue;
    const std::string& key = *root.remote;
    index.root_names.try_emplace(key, root.name);
    index.folder_aliases.try_emplace(root.folder, key);
    for (const DerivedFolder& derived : root.derived) index.folder_aliases.try_emplace(derived.folder, key);
  }
  for (const auto& [folder, git] : nearest) {
    auto alias = index.folder_aliases.find(git);
    if (alias == index.folder_aliases.end()) continue;
    const std::string key = alias->second;  // a copy: the insertion below may rehash
    index.folder_aliases.try_emplace(folder, key);
  }
}

std::string lookup_folder_alias(const RootIndex& index, const std::string& folder) {
  if (folder.empty()) return {};
  auto found = index.folder_aliases.find(folder);
  return found == index.folder_aliases.end() ? folder : found->second;
}

std::optional<std::string> statistics_lookup_name(const RootIndex& index, const std::string& key) {
  auto found = index.root_names.find(key);
  if (found == index.root_names.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> folder_display_name(const std::optional<std::string>& name, const RootIndex& index,
                                               const std::string& key) {
  if (name) return name;
  if (auto recorded = statistics_lookup_name(index, key)) return recorded;
  if (key.empty()) return std::nullopt;
  return std::string(pieces_from_end(without_trailing_separators(key), 1).front());
}

}  // namespace lanternwick
