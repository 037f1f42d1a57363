#include "core/rules/shell_hook_groups.h"

#include <algorithm>
#include <tuple>

#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

const Project* first_group_of_pool(const Snapshot& snapshot, std::string_view pool) {
  for (const Project& group : snapshot.projects) {
    if (group.pool == pool) return &group;
  }
  return nullptr;
}

// The organization of the group's first id that an organization of the store has.
const Organization* first_known_organization(const Snapshot& snapshot, const Project& group) {
  for (const std::string& id : group.organizations) {
    if (const Organization* organization = find_organization(snapshot.organizations, id)) return organization;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> hook_organization_names(const Snapshot& snapshot, const std::vector<std::string>& pools) {
  std::vector<std::string> names;
  for (const std::string& pool : pools) {
    const Project* group = first_group_of_pool(snapshot, pool);
    if (group == nullptr) continue;
    for (const std::string& id : group->organizations) {
      if (const Organization* organization = find_organization(snapshot.organizations, id)) {
        names.push_back(organization->name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<OrganizationGroup> first_organization_group(const Snapshot& snapshot,
                                                          const std::vector<std::string>& pools) {
  for (const std::string& pool : pools) {
    const Project* group = first_group_of_pool(snapshot, pool);
    if (group == nullptr) continue;
    if (const Organization* organization = first_known_organization(snapshot, *group)) {
      return OrganizationGroup{organization->name, group->name};
    }
  }
  return std::nullopt;
}

std::string_view unmapped_reason_word(UnmappedReason reason) {
  switch (reason) {
    case UnmappedReason::no_folder: return "no_folder";
    case UnmappedReason::missing: return "missing";
    case UnmappedReason::held: return "held";
  }
  return "missing";
}

std::vector<UnmappedGroup> unmapped_groups(const Snapshot& snapshot, const FolderExists& exists) {
  std::vector<UnmappedGroup> unmapped;
  for (const Project& group : snapshot.projects) {
    const Organization* organization = first_known_organization(snapshot, group);
    if (organization == nullptr) continue;
    if (group.folders.empty()) {
      unmapped.push_back({organization->name, group.name, std::nullopt, UnmappedReason::no_folder});
      continue;
    }
    bool reached = false;
    std::optional<std::string> held_by;
    for (const std::string& folder : group.folders) {
      const Project* owner = resolve_group_for_folder(snapshot, folder);
      if (owner == nullptr || owner->pool == group.pool) {
        if (exists(folder)) {
          reached = true;
          break;
        }
      } else if (!held_by) {
        held_by = owner->name;
      }
    }
    if (reached) continue;
    const UnmappedReason reason = held_by ? UnmappedReason::held : UnmappedReason::missing;
    unmapped.push_back({organization->name, group.name, std::move(held_by), reason});
  }
  std::stable_sort(unmapped.begin(), unmapped.end(), [](const UnmappedGroup& a, const UnmappedGroup& b) {
    return std::tie(a.organization, a.group) < std::tie(b.organization, b.group);
  });
  return unmapped;
}

}  // namespace lanternwick
