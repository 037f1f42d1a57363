// Changes of the store's organizations and of the organizations accounts work for: adding,
// editing and removing organizations, dropping their link to the online account service, the
// restores of a backup, and the repairs of organization choices by e-mail domain.
// Thread-safety: any thread; each operation runs the store's change cycle.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/account_store.h"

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

Result<int> repair_restored_organizations(AccountStore& store, const std::set<std::string>& account_ids);
Result<bool> clear_organization_choices(AccountStore& store, const std::set<std::string>& account_ids);
Status restore_also_organizations(AccountStore& store, const std::string& account_id,
                                  const std::vector<std::string>& organization_ids);

}  // namespace lanternwick
