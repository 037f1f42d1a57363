#include "runtime/handlers/bundle_groups.h"

#include <algorithm>

#include "core/programs/repository_roots.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

const Organization* organization_of(const Snapshot& s, const std::string& id) {
  for (const Organization& o : s.organizations) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

std::string compared(const Ceiling* local, uint32_t cents) {
  if (!local) return "set";
  return local->cents > cents ? "lower" : "kept";
}

}  // namespace

std::optional<BundleGroupEntry> bundle_group_entry(const Snapshot& s, const Project& group) {
  if (group.tokens) return std::nullopt;
  BundleGroupEntry entry;
  entry.name = group.name;
  entry.pool = group.pool;
  entry.sources = group.sources;
  for (const RepositoryRoot& root : discover_repository_roots(group.folders)) {
    for (const DerivedFolder& d : root.derived) {
      if (d.kind == "data") entry.plain_folders.push_back(d.folder);
    }
    if (!root.remote) {
      entry.plain_folders.push_back(root.folder);
    } else if (std::find(entry.repositories.begin(), entry.repositories.end(), *root.remote) ==
               entry.repositories.end()) {
      entry.repositories.push_back(*root.remote);
    }
  }
  for (size_t i = 0; i < group.organizations.size(); ++i) {
    const Organization* o = organization_of(s, group.organizations[i]);
    if (i == 0) {
      if (o) entry.organization = o->name;
    } else if (o) {
      entry.also_organizations.push_back(o->name);
    }
  }
  return entry;
}

std::optional<std::string> landing_pool(const BundlePoolMap& pools, const Snapshot& here, const std::string& pool) {
  if (auto mapped = pools.find(pool); mapped != pools.end()) return mapped->second;
  if (find_group(here, pool)) return pool;
  return std::nullopt;
}

std::vector<CeilingImportStatus> ceiling_import_statuses(const std::vector<BundleCeiling>& ceilings,
                                                         const std::vector<BundleGroupEntry>& groups,
                                                         const BundlePoolMap& pools, const Snapshot& local,
                                                         const std::vector<Ceiling>& spend) {
  auto first_of = [&](const ChainScope& scope) -> const Ceiling* {
    for (const Ceiling& c : spend) {
      if (c.scope == scope) return &c;
    }
    return nullptr;
  };
  std::vector<CeilingImportStatus> items;
  for (const BundleCeiling& ceiling : ceilings) {
    if (ceiling.cents < 1 || ceiling.cents > 100000) continue;
    if (!ceiling.group) {
      items.push_back({std::nullopt, compared(first_of(ChainScope::machine()), ceiling.cents), ceiling.cents});
      continue;
    }
    auto entry = std::find_if(groups.begin(), groups.end(),
                              [&](const BundleGroupEntry& g) { return g.pool == *ceiling.group; });
    if (entry == groups.end()) continue;
    const std::optional<std::string> pool = landing_pool(pools, local, *ceiling.group);
    const bool keyed = pool && std::any_of(local.agent_keys.begin(), local.agent_keys.end(), [&](const AgentKey& k) {
                         return k.service == "openrouter" && k.pool == *pool;
                       });
    std::string status = !pool || !find_group(local, *pool) || !keyed
                             ? "needs_key"
                             : compared(first_of(ChainScope::project(*pool)), ceiling.cents);
    items.push_back({entry->name, std::move(status), ceiling.cents});
  }
  return items;
}

}  // namespace lanternwick
