// The groups and organizations the terminal folder map reaches, for the hook's status and its
// notice: which organizations the map's groups belong to, which group a first install names, and
// which organization groups no terminal folder can reach.
// Thread-safety: pure functions over a snapshot the caller holds; any thread may call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/snapshot.h"

namespace lanternwick {

// The names of the organizations of the groups that `pools` name (the first group of each pool),
// sorted byte-wise without repeats. Ids no organization has contribute nothing.
std::vector<std::string> hook_organization_names(const Snapshot& snapshot, const std::vector<std::string>& pools);

struct OrganizationGroup {
  std::string organization;
  std::string group;
  friend bool operator==(const OrganizationGroup&, const OrganizationGroup&) = default;
};

// The first pool, in order, whose group names an existing organization: that organization (the
// first such id of the group) and the group. None when no pool leads to one.
std::optional<OrganizationGroup> first_organization_group(const Snapshot& snapshot,
                                                          const std::vector<std::string>& pools);

enum class UnmappedReason { no_folder, missing, held };
std::string_view unmapped_reason_word(UnmappedReason reason);

struct UnmappedGroup {
  std::string organization;
  std::string group;
  std::optional<std::string> held_by;
  UnmappedReason reason = UnmappedReason::no_folder;
  friend bool operator==(const UnmappedGroup&, const UnmappedGroup&) = default;
};

// Whether a folder exists (its canonical path resolves). Tests pass their own.
using FolderExists = std::function<bool(std::string_view folder)>;

// The organization groups (by the first id of each group that an organization has) that no
// terminal folder reaches: a group without folders ("no_folder"); a group none of whose folders
// both belongs to it (or to no group) and exists: "held" naming the first other group that holds
// one of them, else "missing". Sorted by organization name, then group name, stably.
std::vector<UnmappedGroup> unmapped_groups(const Snapshot& snapshot, const FolderExists& exists);

}  // namespace lanternwick
