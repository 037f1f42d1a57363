#include "core/organizations/folder_routes.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/programs/repository_folders.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGitdirLimit = 4096;

bool has_ready_claude_account(const Snapshot& s, const std::string& pool) {
  return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) {
    return a.provider == Provider::claude && a.enabled && account_serves_group(s, a, pool);
  });
}

// The pool a group's folders route to, or none.
std::optional<std::string> route_pool_of(const Snapshot& s, const Project& group) {
  if (group.off || has_ready_claude_account(s, group.pool)) return group.pool;
  if (group.organizations.empty() && group.pool != "default" && !s.accounts.empty() &&
      has_ready_claude_account(s, "default")) {
    return std::string("default");
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  auto status = platform::file_status(path);
  return status.ok() && status->is_directory();
}

// The text of a worktree entry's "gitdir" file, trimmed; none when it cannot be read.
std::optional<std::string> read_gitdir(const fs::path& entry) {
  platform::OsResult<UniqueFd> file = platform::open_file((entry / "gitdir").string(), {});
  if (!file.ok()) return std::nullopt;
  platform::OsResult<std::string> text = platform::read_up_to(file->get(), kGitdirLimit + 1);
  if (!text.ok() || text->size() > kGitdirLimit) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The worktrees of the repository at `folder` that `group` itself holds, as canonical folders.
void add_worktrees(const Snapshot& s, const Project& group, const std::string& folder, const std::string& route_pool,
                   std::vector<FolderRoute>& out) {
  auto git = resolve_git_dir(folder);
  if (!git) return;
  std::error_code ec;
  fs::directory_iterator entries(git->common_dir / "worktrees", ec);
  if (ec) return;
  size_t looked_at = 0;
  for (auto it = entries; it != fs::directory_iterator() && looked_at < kMaxWorktreeEntries; it.increment(ec)) {
    if (ec) break;
    ++looked_at;
    const fs::path entry = it->path();
    auto gitdir = read_gitdir(entry);
    if (!gitdir) continue;
    const std::string target = gitdir->front() == '/' ? *gitdir : join_path(entry.string(), *gitdir);
    auto parent = path_parent(target);
    if (!parent || parent->empty()) continue;
    auto canonical = platform::real_path(*parent);
    if (!canonical) continue;
    const Project* holder = resolve_group_for_folder(s, *canonical);
    if (holder != nullptr && holder->pool == group.pool) out.push_back({*canonical, route_pool});
  }
}

bool by_components(const FolderRoute& a, const FolderRoute& b) {
  const auto ca = path_components(a.path), cb = path_components(b.path);
  if (ca != cb) return ca < cb;
  return a.pool < b.pool;
}

}  // namespace

std::vector<FolderRoute> scan_folder_route(const Snapshot& s) {
  std::vector<const Project*> groups;
  for (const auto& g : s.projects) groups.push_back(&g);
  if (!s.organizations.empty()) {
    std::stable_sort(groups.begin(), groups.end(), [](const Project* a, const Project* b) {
      return a->organizations.empty() && !b->organizations.empty();
    });
  }

  std::vector<FolderRoute> own, fallback, off;
  for (const Project* group : groups) {
    const auto route_pool = route_pool_of(s, *group);
    if (!route_pool) continue;
    auto& list = group->off ? off : (*route_pool == group->pool ? own : fallback);
    for (const auto& folder : group->folders) {
      if (group->off) {
        const Project* claimer = resolve_group_for_folder(s, folder);
        if (claimer != nullptr && claimer->pool != group->pool) continue;
      }
      if (is_directory(folder)) list.push_back({folder, *route_pool});
      add_worktrees(s, *group, folder, *route_pool, list);
    }
  }

  std::vector<FolderRoute> routes;
  std::unordered_set<std::string> seen;
  for (auto* list : {&own, &fallback, &off}) {
    for (auto& route : *list) {
      if (seen.insert(route.path).second) routes.push_back(std::move(route));
    }
  }
  // Stable: texts that differ only in separators keep the order in which they were kept.
  std::stable_sort(routes.begin(), routes.end(), by_components);
  return routes;
}

std::vector<FolderRoute> project_folder_report(const Snapshot& s) {
  std::vector<FolderRoute> table;
  for (const auto& group : s.projects) {
    for (const auto& folder : group.folders) table.push_back({folder, group.pool});
  }
  for (auto& route : scan_folder_route(s)) {
    if (is_valid_utf8(route.path)) table.push_back(std::move(route));
  }
  std::sort(table.begin(), table.end(), [](const FolderRoute& a, const FolderRoute& b) {
    return a.path != b.path ? a.path < b.path : a.pool < b.pool;
  });
  table.erase(std::unique(table.begin(), table.end()), table.end());
  return table;
}

std::vector<FolderRoute> codex_folder_routes(const Snapshot& snapshot) {
  std::vector<const Project*> groups;
  for (const Project& p : snapshot.projects) groups.push_back(&p);
  const bool by_organization = !snapshot.organizations.empty();
  std::stable_sort(groups.begin(), groups.end(), [&](const Project* a, const Project* b) {
    if (a->off != b->off) return !a->off;
    if (by_organization && a->organizations.empty() != b->organizations.empty()) return a->organizations.empty();
    return false;
  });
  auto group_off = [&](const std::string& pool) {
    for (const Project& p : snapshot.projects) {
      if (p.pool == pool) return p.off;
    }
    return false;
  };
  std::vector<FolderRoute> routes;
  for (const Project* group : groups) {
    const std::vector<std::string>& shared = group->pool == "default" ? snapshot.default_shared : group->shared_accounts;
    bool served = false;
    for (const Account& a : snapshot.accounts) {
      if (a.pool != group->pool) {
        if (group_off(a.pool)) continue;
        if (std::find(shared.begin(), shared.end(), a.id) == shared.end()) continue;
      }
      if (group_refuses_account(snapshot, group->pool, a) || !a.enabled || a.provider != Provider::codex) continue;
      served = true;
      break;
    }
    if (!served) continue;
    for (const std::string& folder : group->folders) {
      bool claimed = false;
      for (const FolderRoute& r : routes) claimed = claimed || r.path == folder;
      if (!claimed) routes.push_back(FolderRoute{folder, group->pool});
    }
  }
  return routes;
}

std::optional<std::string> group_route_folder(const Snapshot& snapshot, const std::string& pool) {
  for (const std::vector<FolderRoute>& routes : {scan_folder_route(snapshot), codex_folder_routes(snapshot)}) {
    for (const FolderRoute& route : routes) {
      if (route.pool == pool && is_valid_utf8(route.path)) return route.path;
    }
  }
  return std::nullopt;
}

}  // namespace lanternwick
