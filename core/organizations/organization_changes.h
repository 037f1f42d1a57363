// Changes of the store's organizations and of the organizations accounts work for: adding,
// editing and removing organizations, dropping their link to the online account service, the
// restores of a backup, and the repairs of organization choices by e-mail domain.
// Thread-safety: any thread; each operation runs the store's change cycle.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/account_store.h"
#include "core/rules/organizations.h"

namespace lanternwick {

Result<Organization> add_organization(AccountStore& store, const std::string& name,
                                      const std::vector<std::string>& domains);
Result<Organization> edit_organization(AccountStore& store, const std::string& id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::vector<std::string>>& domains);
Result<Organization> remove_organization(AccountStore& store, const std::string& id);
Status unlink_service_organizations(AccountStore& store);
Status restore_organization(AccountStore& store, Organization organization);
Status restore_organization_membership(AccountStore& store, const std::string& account_id,
                                       const std::string& first_context);

// The outcome of the person's organization choice for an account.
struct OrganizationChoiceResult {
  enum class ProviderMove { moved, kept, none };
  AccountOrganizations context;
  int sharing = 0;  // other accounts of the same provider organization
  ProviderMove provider_move = ProviderMove::none;
};

// Choices: organization ids or the words "personal" (first only) and "auto". `team` makes the
// account's provider organization follow the first context.
Result<OrganizationChoiceResult> parse_organization_choice(AccountStore& store, const std::string& account_id,
                                                           const std::vector<std::string>& choices, bool team);
// First: an organization id or "personal"; absent: back to inference, further ones removed.
Result<OrganizationChoiceResult> set_organization_choice(AccountStore& store, const std::string& account_id,
                                                         const std::optional<std::string>& first, bool team);
Result<OrganizationChoiceResult> apply_organization_choice(AccountStore& store, const std::string& account_id,
                                                           const std::optional<std::string>& first,
                                                           const std::optional<std::vector<std::string>>& further,
                                                           bool team);

// Lends the account to the group (or "default") or takes it back; whether anything changed.
Result<bool> apply_group_balancing(AccountStore& store, const std::string& pool, const std::string& account_id,
                                   bool lend);

Result<int> repair_restored_organizations(AccountStore& store, const std::set<std::string>& account_ids);
Result<bool> clear_organization_choices(AccountStore& store, const std::set<std::string>& account_ids);
Status restore_also_organizations(AccountStore& store, const std::string& account_id,
                                  const std::vector<std::string>& organization_ids);

}  // namespace lanternwick
