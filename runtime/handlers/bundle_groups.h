// What the settings bundle carries of the groups and how its spending ceilings would land here:
// each group by the remotes of its repositories and the folders without one (the pay-per-token
// group is never carried), and for each ceiling of a bundle whether applying it would set,
// lower or keep the local ceiling, or cannot take effect without the group and its OpenRouter
// key, judged on the group here that the import puts it on. Nothing here changes anything.
// Thread-safety: any thread; `bundle_group_entry` reads git files of the group's folders
// (blocking), the rest is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/limits/spend_file.h"
#include "core/records/snapshot.h"

namespace lanternwick {

struct BundleGroupEntry {
  std::string name;
  std::string pool;
  std::optional<std::string> organization;  // the first organization's name
  std::vector<std::string> also_organizations;
  std::vector<std::string> repositories;  // normalized remotes, each once, in root order
  std::vector<std::string> plain_folders;
  std::vector<std::string> sources;
};

// The entry of the group; none for the pay-per-token group.
std::optional<BundleGroupEntry> bundle_group_entry(const Snapshot& snapshot, const Project& group);

struct BundleCeiling {
  std::optional<std::string> group;  // a pool; none for the machine-wide ceiling
  uint32_t cents = 0;
};

struct CeilingImportStatus {
  std::optional<std::string> name;  // the bundle group's name
  std::string status;               // "set", "lower", "kept" or "needs_key"
  uint32_t cents = 0;
};

// A bundle pool to the pool here that its group stands for: the group recognised here, or the
// one the import saves for it; none for a group the import is to make and has not saved.
using BundlePoolMap = std::map<std::string, std::optional<std::string>>;

// The pool here that a bundle pool's rotation policies and ceilings go to: the map's entry, else
// the same pool id when a group of `here` has it; none when neither names one.
std::optional<std::string> landing_pool(const BundlePoolMap& pools, const Snapshot& here, const std::string& pool);

// One item per bundle ceiling of 1 to 100000 cents whose group (if any) the bundle carries, each
// judged on the group it lands on (`landing_pool`).
std::vector<CeilingImportStatus> ceiling_import_statuses(const std::vector<BundleCeiling>& ceilings,
                                                         const std::vector<BundleGroupEntry>& groups,
                                                         const BundlePoolMap& pools, const Snapshot& local,
                                                         const std::vector<Ceiling>& spend);

}  // namespace lanternwick
