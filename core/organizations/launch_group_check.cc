#include "core/organizations/launch_group_check.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/path_components.h"
#include "core/programs/repository_folders.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

// The top of the repository holding `folder`: walking up, the first checkout found, or the
// parent of its shared git folder when that is a ".git" (a linked worktree counts as its main
// repository).
std::optional<std::string> repository_root(std::string_view folder) {
  for (fs::path at{folder}; !at.empty(); at = at.parent_path()) {
    if (auto git = resolve_git_dir(at)) {
      if (git->common_dir.filename() != ".git") return at.string();
      return git->common_dir.parent_path().string();
    }
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

bool lies_in_group_folders(const Project& group, std::string_view folder, const std::optional<std::string>& root) {
  for (const auto& f : group.folders) {
    if (path_lies_under(folder, f)) return true;
    if (!root) continue;
    if (path_lies_under(*root, f)) return true;
    std::error_code ec;
    const auto canonical = fs::canonical(f, ec);
    if (!ec && path_lies_under(*root, canonical.string())) return true;
  }
  return false;
}

bool store_has_isolated_organization(const Snapshot& s) {
  return std::any_of(s.organizations.begin(), s.organizations.end(),
                     [&](const Organization& o) { return is_isolated_organization(s, o.id); });
}

}  // namespace

std::optional<std::string> isolated_organization_check(const Snapshot& s, const Account& account,
                                                       std::string_view folder) {
  using namespace launch_group_message;
  const auto folder_groups = groups_holding_folder(s, folder);

  if (store_has_isolated_organization(s)) {
    const bool account_isolated = !account_isolated_organizations(s, account).empty();
    for (const Project* g : folder_groups) {
      if (group_refuses_account(s, g->pool, account)) return account_isolated ? kIsolatedAccount : kIsolatedGroup;
    }
    if (folder_groups.empty() && account_isolated) return kIsolatedAccount;
  }

  const auto served = account_groups(s, account);
  std::vector<const Project*> own_groups;
  for (const auto& pool : served) {
    if (const Project* g = pool == "default" ? nullptr : find_group(s, pool)) own_groups.push_back(g);
  }
  if (!own_groups.empty()) {
    const bool serves_default = std::find(served.begin(), served.end(), "default") != served.end();
    if (!(serves_default && folder_groups.empty())) {
      const auto root = repository_root(folder);
      if (std::none_of(own_groups.begin(), own_groups.end(),
                       [&](const Project* g) { return lies_in_group_folders(*g, folder, root); })) {
        return kAccountOutside;
      }
    }
  }

  if (std::any_of(folder_groups.begin(), folder_groups.end(),
                  [&](const Project* g) { return account_serves_group(s, account, g->pool); })) {
    return std::nullopt;
  }
  for (const Project* g : folder_groups) {
    for (const auto& other : s.accounts) {
      if (other.enabled && other.provider == account.provider && account_serves_group(s, other, g->pool)) {
        return kFolderForeign;
      }
    }
  }
  if (!s.organizations.empty()) {
    const auto organizations = account_organizations(s, account);
    for (const Project* g : folder_groups) {
      if (!g->organizations.empty() && !organizations_overlap(g->organizations, organizations)) return kNoOwnAccount;
    }
  }
  return std::nullopt;
}

}  // namespace lanternwick
