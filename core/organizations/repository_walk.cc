#include "core/organizations/repository_walk.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/programs/repository_folders.h"
#include "core/programs/repository_roots.h"
#include "core/rules/organizations.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kModulesLimit = 262144;
constexpr size_t kDeepestEntered = 2;  // a folder at depth 3 is looked at, not entered

bool path_less(const std::string& a, const std::string& b) {
  const auto x = path_components(a), y = path_components(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

bool skipped_name(const std::string& name) {
  static constexpr std::string_view kSkipped[] = {"dist",    "Pods",    "build",       "target",
                                                  "vendor",  "Library", "DerivedData", "node_modules"};
  return name.starts_with('.') || std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// A ".gitmodules" path of names only, relative and never climbing.
bool plain_module_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == ".." || (first && part == ".")) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> submodules_of(const std::string& folder) {
  std::vector<std::string> found;
  const std::string file = join_path(folder, ".gitmodules");
  auto st = platform::link_status(file);
  if (!st.ok() || !st->is_regular()) return found;
  std::optional<std::string> text = read_small_text_file(file, kModulesLimit);
  if (!text) return found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (!line.starts_with("path")) continue;
    std::string_view after = trim_unicode_white_space(line.substr(4));
    if (after.empty() || after.front() != '=') continue;
    const std::string_view path = trim_unicode_white_space(after.substr(1));
    if (!plain_module_path(path)) continue;
    const std::string sub = join_path(folder, path);
    auto dot_git = platform::link_status(join_path(sub, ".git"));
    if (!dot_git.ok() || !dot_git->is_regular()) continue;
    if (std::find(found.begin(), found.end(), sub) == found.end()) found.push_back(sub);
  }
  return found;
}

WalkEntry walk_entry(const std::string& folder, const Snapshot& s) {
  WalkEntry entry;
  entry.folder = utf8_lossy(folder);
  if (std::optional<GitHead> head = read_git_head(folder)) {
    entry.remote = head->remote;
    entry.branch = head->branch;
  }
  if (const Project* holder = resolve_group_for_folder(s, folder)) {
    entry.pool = holder->pool;
    entry.project = holder->name;
    const bool exact = std::find(holder->folders.begin(), holder->folders.end(), folder) != holder->folders.end();
    entry.place = exact ? "folder" : "inside";
  }
  for (const Project& g : s.projects) {
    if (std::any_of(g.folders.begin(), g.folders.end(), [&](const std::string& f) { return path_within(folder, f); })) {
      entry.groups.emplace_back(g.pool, g.name);
    }
  }
  return entry;
}

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value::string(*v) : json::Value(); }

}  // namespace

RepositoryWalk walk_repository_folders(const std::vector<std::string>& search, const Snapshot& s,
                                       const WalkLimits& limits) {
  RepositoryWalk walk;
  for (const std::string& given : search) {
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (!ec) walk.under.push_back(canonical.string());
  }
  std::sort(walk.under.begin(), walk.under.end(), path_less);
  walk.under.erase(std::unique(walk.under.begin(), walk.under.end(),
                               [](const std::string& a, const std::string& b) { return paths_equal(a, b); }),
                   walk.under.end());
  // Sorted by components, a folder comes after every folder that holds it.
  std::vector<std::string> top;
  for (std::string& folder : walk.under) {
    if (std::none_of(top.begin(), top.end(), [&](const std::string& kept) { return path_lies_under(folder, kept); })) {
      top.push_back(std::move(folder));
    }
  }
  walk.under = std::move(top);

  std::deque<std::pair<std::string, size_t>> queue;
  for (const std::string& folder : walk.under) queue.emplace_back(folder, 0);
  size_t taken = 0;
  while (!queue.empty()) {
    if (taken >= limits.folders || walk.repositories.size() >= limits.repositories) {
      walk.truncated = true;
      break;
    }
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    auto dot_git = platform::link_status(join_path(folder, ".git"));
    bool enter = depth <= kDeepestEntered;
    if (dot_git.ok()) {
      enter = depth == 0;
      if (dot_git->is_directory()) {
        walk.repositories.push_back(walk_entry(folder, s));
        for (const std::string& sub : submodules_of(folder)) {
          if (walk.repositories.size() >= limits.repositories) {
            walk.truncated = true;
            break;
          }
          WalkEntry entry = walk_entry(sub, s);
          entry.module_of = utf8_lossy(folder);
          walk.repositories.push_back(std::move(entry));
        }
        if (walk.truncated) break;
      }
    }
    if (enter) {
      std::vector<std::string> children;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (skipped_name(name)) continue;
        std::error_code kind_error;
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
        children.push_back(it->path().string());
      }
      if (ec && ec != std::errc::no_such_file_or_directory) walk.unreadable = true;
      std::sort(children.begin(), children.end(), path_less);
      for (std::string& child : children) queue.emplace_back(std::move(child), depth + 1);
    }
    ++taken;
  }
  std::sort(walk.repositories.begin(), walk.repositories.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.folder < b.folder; });
  return walk;
}

json::Value repository_walk_json(const RepositoryWalk& walk) {
  json::Value::Items under;
  for (const std::string& folder : walk.under) under.push_back(json::Value::string(utf8_lossy(folder)));
  json::Value::Items repositories;
  for (const WalkEntry& e : walk.repositories) {
    json::Value::Items groups;
    for (const auto& [pool, name] : e.groups) {
      groups.push_back(json::Value::object({{"name", json::Value::string(name)}, {"pool", json::Value::string(pool)}}));
    }
    json::Value::Members m = {{"branch", optional_text(e.branch)},
                              {"folder", json::Value::string(e.folder)},
                              {"groups", json::Value::array(std::move(groups))}};
    if (e.module_of) m.push_back({"module_of", json::Value::string(*e.module_of)});
    m.push_back({"place", optional_text(e.place)});
    m.push_back({"pool", optional_text(e.pool)});
    m.push_back({"project", optional_text(e.project)});
    m.push_back({"remote", optional_text(e.remote)});
    repositories.push_back(json::Value::object(std::move(m)));
  }
  return json::Value::object({{"repositories", json::Value::array(std::move(repositories))},
                              {"truncated", json::Value::boolean(walk.truncated)},
                              {"under", json::Value::array(std::move(under))}});
}

}  // namespace lanternwick
