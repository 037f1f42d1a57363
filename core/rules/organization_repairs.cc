#include "core/rules/organization_repairs.h"

#include <algorithm>

#include "core/rules/group_table.h"

namespace lanternwick {

std::vector<OrganizationRepair> collect_organization_repairs(const Snapshot& s) {
  std::vector<OrganizationRepair> repairs;
  for (const auto& account : s.accounts) {
    if (s.memberships.count(account.id)) continue;
    auto present = account_organizations(s, account);
    if (present.source != AccountOrganizations::Source::none) continue;
    auto domain = account_email_domain(account);
    if (!domain) continue;
    const Organization* match = nullptr;
    for (const auto& o : s.organizations) {
      if (std::find(o.domains.begin(), o.domains.end(), *domain) != o.domains.end()) { match = &o; break; }
    }
    if (!match) continue;
    AccountOrganizations with = present;
    with.primary = match->id;
    bool every = true, some_new = false;
    for (const auto& g : s.projects) {
      if (!account_serves_group(s, account, g.pool)) continue;
      bool fits = organizations_overlap(g.organizations, with);
      every = every && fits;
      if (fits && !organizations_overlap(g.organizations, present)) some_new = true;
    }
    if (every) repairs.push_back({account.id, match->id, false});
    else if (some_new) repairs.push_back({account.id, match->id, true});
  }
  return repairs;
}

void assign_account_organizations(Snapshot& s, const std::string& account_id, std::string_view pool,
                                  const std::vector<std::string>& group_organizations, const Clock& clock) {
  auto account = std::find_if(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.id == account_id; });
  if (account == s.accounts.end()) return;
  auto present = account_organizations(s, *account);
  if (present.source != AccountOrganizations::Source::none) return;
  for (const auto& id : group_organizations) {
    if (std::find(present.extras.begin(), present.extras.end(), id) != present.extras.end()) return;
  }
  auto domain = account_email_domain(*account);
  if (!domain) return;
  const Organization* match = nullptr;
  for (const auto& o : s.organizations) {
    if (std::find(o.domains.begin(), o.domains.end(), *domain) != o.domains.end()) { match = &o; break; }
  }
  if (!match || std::find(group_organizations.begin(), group_organizations.end(), match->id) == group_organizations.end()) {
    return;
  }
  const std::string organization_id = match->id;
  bool also = false;
  for (const auto& g : s.projects) {
    if (g.pool == pool) continue;
    if (account_serves_group(s, *account, g.pool) && !organizations_overlap(g.organizations, present)) {
      also = true;
      break;
    }
  }
  note_organization_assignment(s, account_id, organization_id, also, clock);
}

}  // namespace lanternwick
