// The merge of the online account service's organizations into the store's: links local
// organizations to the service's ids (by id, then by name or a shared domain), creates the missing
// ones, brings names and domains up to date and releases links the service no longer reports.
// It never removes an organization, never touches accounts' choices and never drops a domain.
// Thread-safety: any thread; the whole merge runs under the store's write lock.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "core/store/account_store.h"

namespace lanternwick {

// One organization as the service reports it; domains as given, not yet normalized.
struct ServiceOrganization {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
};

struct SyncCounts {
  int added = 0;
  int linked = 0;
  int updated = 0;
  int released = 0;
  friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

// Whether two names are the same: equal once trimmed of Unicode white space and lower-cased by
// Unicode rules.
bool same_organization_name(std::string_view a, std::string_view b);

// Merges the list in the service's order (at most its first 32 entries). Commits, with one
// "organization" "updated" event, only when a count is not zero; the lock's or the commit's error
// is passed on and then nothing is written.
Result<SyncCounts> sync_service_organizations(AccountStore& store, const std::vector<ServiceOrganization>& list);

}  // namespace lanternwick
