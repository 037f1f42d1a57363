#include "core/balancing/group_lists.h"

#include <algorithm>

namespace lanternwick {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

template <class Keep>
void keep_if(std::vector<std::string>& list, Keep keep) {
  std::erase_if(list, [&](const std::string& name) { return !keep(name); });
}

}  // namespace

std::vector<std::string> group_names_with_default(const Snapshot& snapshot) {
  std::vector<std::string> names{"default"};
  for (const Project& group : snapshot.projects) {
    if (!group.tokens && !group.off) names.push_back(group.pool);
  }
  return names;
}

bool refresh_group_lists(BalancingSettings& settings, const Snapshot& snapshot) {
  const BalancingSettings before = settings;
  const std::vector<std::string> live = group_names_with_default(snapshot);
  auto unmetered_group = [&](std::string_view pool) {
    return std::any_of(snapshot.projects.begin(), snapshot.projects.end(),
                       [&](const Project& g) { return g.pool == pool && !g.tokens; });
  };
  auto machine_group = [&](std::string_view pool) {
    return std::any_of(snapshot.machines.begin(), snapshot.machines.end(), [&](const Machine& m) { return m.pool == pool; });
  };
  auto live_name = [&](const std::string& name) { return contains(live, name); };
  keep_if(settings.groups, live_name);
  keep_if(settings.seen, live_name);
  keep_if(settings.backup, [&](const std::string& name) { return contains(settings.groups, name); });
  std::erase_if(settings.fed, [&](const Fed& f) { return !unmetered_group(f.pool); });
  keep_if(settings.critical, [&](const std::string& name) { return unmetered_group(name) || machine_group(name); });
  keep_if(settings.never_move, [&](const std::string& id) {
    return std::any_of(snapshot.accounts.begin(), snapshot.accounts.end(), [&](const Account& a) { return a.id == id; });
  });
  keep_if(settings.tracks, [&](const std::string& name) {
    return !contains(settings.critical, name) && (unmetered_group(name) || machine_group(name));
  });
  if (!settings.groups.empty()) {
    for (const std::string& name : live) {
      if (contains(settings.seen, name)) continue;
      if (settings.all_new && !contains(settings.groups, name)) settings.groups.push_back(name);
      settings.seen.push_back(name);
    }
  }
  return !(settings == before);
}

GroupLayer group_layer(const BalancingSettings& settings, std::string_view pool) {
  if (contains(settings.critical, pool)) return GroupLayer::critical;
  if (contains(settings.tracks, pool)) return GroupLayer::track;
  return GroupLayer::none;
}

}  // namespace lanternwick
