#include "core/programs/repository_roots.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "base/path_components.h"
#include "base/utf8.h"
#include "core/programs/repository_folders.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHeadLimit = 4096;  // "HEAD" and "commondir"
constexpr std::string_view kHeadsPrefix = "ref: refs/heads/";

std::string canonical_or(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

bool is_regular_following(const std::string& path) {
  auto st = platform::file_status(path);
  return st.ok() && st->is_regular();
}

std::optional<std::string> superproject_of(const std::string& common_dir) {
  std::optional<std::string> ancestor = path_parent(common_dir);
  while (ancestor) {
    const std::optional<std::string> last = path_last_component(*ancestor);
    std::optional<std::string> parent = path_parent(*ancestor);
    if (last == "modules" && parent) {
      const std::string& s = *parent;
      if (is_regular_following(join_path(s, "HEAD")) && is_regular_following(join_path(s, "config"))) {
        std::optional<std::string> commondir = read_small_text_file(join_path(s, "commondir"), kHeadLimit);
        if (!commondir) return s;
        return canonical_or(join_path(s, trim_unicode_white_space(*commondir)));
      }
    }
    ancestor = std::move(parent);
  }
  return std::nullopt;
}

bool in_worktrees_folder(const std::string& path) {
  std::optional<std::string> parent = path_parent(path);
  if (!parent) return false;
  for (const std::string& part : path_components(*parent)) {
    if (part == "worktrees" || part == ".worktrees" || part == "_worktrees") return true;
  }
  return false;
}

std::string last_name(const std::string& path) {
  std::optional<std::string> last = path_last_component(path);
  if (!last || !is_plain_name(*last)) return path;
  return *last;
}

std::string root_fallback_name(const std::string& path) { return utf8_lossy(last_name(path)); }

struct Entry {
  std::string folder;
  GitHead head;
};

struct Group {
  std::vector<size_t> members;  // entry indices, in order of joining
  std::optional<std::string> remote;
  size_t primary = 0;
  bool main = false;
  std::optional<size_t> module_of;
};

}  // namespace

std::optional<GitHead> read_git_head(const std::string& folder) {
  std::optional<GitLocation> location = resolve_git_dir(folder);
  if (!location) return std::nullopt;
  GitHead head;
  head.common_dir = location->common_dir.string();
  head.remote = location->remote;
  head.main_checkout = location->dot_git_is_folder;
  if (std::optional<std::string> text = read_small_text_file(join_path(location->git_dir.string(), "HEAD"), kHeadLimit)) {
    std::string_view trimmed = trim_unicode_white_space(*text);
    if (trimmed.size() >= kHeadsPrefix.size() && trimmed.starts_with(kHeadsPrefix)) {
      head.branch = std::string(trimmed.substr(kHeadsPrefix.size()));
    }
  }
  head.superproject = superproject_of(head.common_dir);
  return head;
}

std::vector<RepositoryRoot> discover_repository_roots(const std::vector<std::string>& folders) {
  // 1. Entries: the repositories, and the plain folders by input position.
  std::vector<std::optional<GitHead>> heads;
  heads.reserve(folders.size());
  for (const std::string& folder : folders) heads.push_back(read_git_head(folder));
  auto head = [&](size_t i) -> const GitHead& { return *heads[i]; };

  // 2. Groups of checkouts of one repository; a main checkout takes over as primary.
  std::vector<Group> groups;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!heads[i]) continue;
    auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return paths_equal(head(g.primary).common_dir, head(i).common_dir);
    });
    if (found == groups.end()) {
      groups.push_back(Group{.remote = head(i).remote, .primary = i, .main = head(i).main_checkout});
      continue;
    }
    found->members.push_back(i);
    if (head(i).main_checkout && !found->main) {
      found->members.push_back(found->primary);
      std::erase(found->members, i);
      found->primary = i;
      found->main = true;
    }
  }

  // 3. Submodules of another group's repository.
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::optional<std::string>& super = head(groups[g].primary).superproject;
    if (!super) continue;
    for (size_t h = 0; h < groups.size(); ++h) {
      if (h != g && paths_equal(head(groups[h].primary).common_dir, *super)) {
        groups[g].module_of = h;
        break;
      }
    }
  }

  // 4. The clone that stands for each remote.
  auto rank = [&](size_t g) {
    const size_t p = groups[g].primary;
    const bool worktrees = in_worktrees_folder(folders[p]);
    const std::optional<std::string>& branch = head(p).branch;
    const bool trunk = branch && (*branch == "main" || *branch == "master");
    return std::make_tuple(head(p).main_checkout && !worktrees ? 0 : 1, worktrees ? 1 : 0, trunk ? 0 : 1, g);
  };
  std::vector<std::optional<size_t>> canonical(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].remote) continue;
    size_t best = g;
    for (size_t u = 0; u < groups.size(); ++u) {
      if (groups[u].remote == groups[g].remote && rank(u) < rank(best)) best = u;
    }
    canonical[g] = best;
  }

  // 5. Roots, with their positions.
  std::vector<std::pair<size_t, RepositoryRoot>> placed;
  std::vector<bool> used(groups.size(), false);
  auto derive = [&](RepositoryRoot& root, size_t entry, const char* kind) {
    root.derived.push_back(DerivedFolder{folders[entry], kind, head(entry).branch});
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    if (used[g] || groups[g].module_of) continue;
    if (canonical[g] && *canonical[g] != g && groups[*canonical[g]].main && !groups[*canonical[g]].module_of) continue;
    used[g] = true;
    const Group& group = groups[g];
    RepositoryRoot root;
    root.folder = folders[group.primary];
    root.branch = head(group.primary).branch;
    root.remote = group.remote;
    for (size_t m : group.members) derive(root, m, "worktree");
    if (group.remote && group.main) {
      for (size_t u = 0; u < groups.size(); ++u) {
        if (u == g || used[u] || groups[u].module_of || groups[u].remote != group.remote) continue;
        used[u] = true;
        derive(root, groups[u].primary, "clone");
        for (size_t m : groups[u].members) derive(root, m, "worktree");
      }
    }
    for (size_t u = 0; u < groups.size(); ++u) {
      if (groups[u].module_of != g) continue;
      derive(root, groups[u].primary, "module");
      for (size_t m : groups[u].members) derive(root, m, "module");
    }
    const std::string& primary = folders[group.primary];
    if (in_worktrees_folder(primary) && group.remote) {
      const size_t slash = group.remote->rfind('/');
      root.name = slash == std::string::npos ? *group.remote : group.remote->substr(slash + 1);
    }
    if (root.name.empty() && !group.main) {
      const std::string& common = head(group.primary).common_dir;
      std::string name = last_name(common);
      if (name == ".git") {
        std::optional<std::string> parent = path_parent(common);
        name = parent ? last_name(*parent) : std::string();
      } else {
        while (name.ends_with(".git")) name.resize(name.size() - 4);
      }
      root.name = utf8_lossy(name);
    }
    if (root.name.empty()) root.name = root_fallback_name(primary);
    size_t position = folders.size();
    for (size_t i = 0; i < folders.size(); ++i) {
      bool matches = folders[i] == root.folder;
      for (const DerivedFolder& d : root.derived) matches = matches || folders[i] == d.folder;
      if (matches) {
        position = i;
        break;
      }
    }
    placed.emplace_back(position, std::move(root));
  }

  // 6. Plain folders are roots of their own.
  for (size_t i = 0; i < folders.size(); ++i) {
    if (heads[i]) continue;
    RepositoryRoot root;
    root.folder = folders[i];
    root.name = root_fallback_name(folders[i]);
    placed.emplace_back(i, std::move(root));
  }

  // 7. Input order.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RepositoryRoot> roots;
  roots.reserve(placed.size());
  for (auto& [position, root] : placed) roots.push_back(std::move(root));

  // 8. "-data" folders go under the root beside them.
  constexpr std::string_view kData = "-data";
  for (size_t i = 0; i < roots.size();) {
    const RepositoryRoot& r = roots[i];
    std::optional<std::string> name = path_last_component(r.folder);
    const bool qualifies = r.derived.empty() && name && is_plain_name(*name) && is_valid_utf8(*name) &&
                           name->size() > kData.size() && name->ends_with(kData);
    std::optional<size_t> target;
    if (qualifies) {
      const std::string base = name->substr(0, name->size() - kData.size());
      const std::optional<std::string> parent = path_parent(r.folder);
      for (size_t j = 0; j < roots.size(); ++j) {
        const std::optional<std::string> other_parent = path_parent(roots[j].folder);
        const bool same_parent = parent && other_parent ? paths_equal(*parent, *other_parent) : !parent && !other_parent;
        const std::optional<std::string> other = path_last_component(roots[j].folder);
        if (j != i && same_parent && other && (*other == base || *other == base + "-agent")) {
          target = j;
          break;
        }
      }
    }
    if (!target) {
      ++i;
      continue;
    }
    DerivedFolder data{r.folder, "data", r.branch};
    roots[*target].derived.push_back(std::move(data));
    roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return roots;
}

std::vector<std::string> root_derived_folders(const std::vector<std::string>& folders, const std::string& folder) {
  std::vector<std::string> derived;
  for (const RepositoryRoot& root : discover_repository_roots(folders)) {
    if (root.folder != folder) continue;
    for (const DerivedFolder& d : root.derived) derived.push_back(d.folder);
    break;
  }
  return derived;
}

namespace {

// HOME, else USERPROFILE; a value that is empty or not valid UTF-8 counts as unset.
std::optional<std::string> home_variable(const platform::EnvLookup& env) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty() && is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> home_dir_from_env(const platform::EnvLookup& env) {
  std::optional<std::string> home = home_variable(env);
  if (!home) return std::nullopt;
  const std::string data = join_path(*home, "DATA");
  auto st = platform::file_status(data);
  return st.ok() && st->is_directory() ? data : *home;
}

std::vector<std::string> scratch_roots(const platform::EnvLookup& env) {
  std::vector<std::string> roots;
  if (std::optional<std::string> tmp = env("TMPDIR"); tmp && !tmp->empty()) roots.push_back(*tmp);
  for (const char* fixed : {"/tmp", "/private/tmp", "/private/var/folders", "/var/tmp"}) roots.emplace_back(fixed);
  if (std::optional<std::string> home = home_variable(env)) {
    for (const char* below : {".cache", "Library/Caches", "AppData/Local/Temp"}) roots.push_back(join_path(*home, below));
  }
  return roots;
}

bool is_scratch_location(std::string_view path, const platform::EnvLookup& env) {
  for (const std::string& root : scratch_roots(env)) {
    if (path_lies_under(path, root)) return true;
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (!ec && path_lies_under(path, canonical.string())) return true;
  }
  return false;
}

bool is_hidden_home_folder(std::string_view path, std::string_view home) {
  if (!path_lies_under(path, home)) return false;
  const std::vector<std::string> all = path_components(path);
  const size_t depth = path_components(home).size();
  if (all.size() <= depth) return false;
  const std::string& first = all[depth];
  return first.starts_with('.') || first == "Library" || first == "AppData";
}

}  // namespace lanternwick
