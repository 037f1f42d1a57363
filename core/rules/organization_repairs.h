// Organizations that an account's e-mail domain settles, weighed against the groups the account
// serves: the repairs the store makes when it opens or when organizations change, and the
// assignment made when an account joins a group.
// Thread-safety: pure functions over the caller's snapshot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/records/snapshot.h"
#include "core/rules/organizations.h"

namespace lanternwick {

// For each account with no organization of its own whose e-mail domain names one: the repair
// that assigns it, "also" when some group the account serves does not take that organization.
std::vector<OrganizationRepair> collect_organization_repairs(const Snapshot& snapshot);

// When an account joins group `pool`: the organization its e-mail domain names, when the group
// serves it and nothing else decided the account's organizations.
void assign_account_organizations(Snapshot& snapshot, const std::string& account_id, std::string_view pool,
                                  const std::vector<std::string>& group_organizations, const Clock& clock);

}  // namespace lanternwick
