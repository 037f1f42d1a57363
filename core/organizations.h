// Organizations of the store and what they mean for accounts and groups: the organization
// records' invariants (checked at every commit), the organizations an account works for, the
// isolation rule of isolated organizations, the fit of an account's organizations with a group's,
// the one-time assignment of organizations by e-mail domain, and the group that holds a folder.
// Thread-safety: pure functions of the `Snapshot` they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/snapshot.h"

namespace lanternwick {

struct AccountOrganizations {
  enum class Source { membership, provider, none };
  std::optional<std::string> primary;
  std::vector<std::string> extras;
  Source source = Source::none;
};

struct OrganizationRepair {
  std::string account_id;
  std::string organization_id;
  bool also = false;
};

// Organization name rule: trimmed, 1 to 80 characters, clean text.
bool is_valid_organization_name(std::string_view name);
// The normal form of a domain, or nothing when the text is not one.
std::optional<std::string> normalize_domain(std::string_view text);
// The organization invariants of a commit.
Status validate_organizations(const Snapshot& snapshot);

const Organization* find_organization(const std::vector<Organization>& organizations, std::string_view id);
AccountOrganizations account_organizations(const Snapshot& snapshot, const Account& account);
// Whether `id` (absent: personal) is one of the account's organization entries.
bool has_organization_entry(const AccountOrganizations& organizations, const std::optional<std::string>& id);
bool is_isolated_organization(const Snapshot& snapshot, std::string_view id);
std::vector<std::string> account_isolated_organizations(const Snapshot& snapshot, const Account& account);
bool group_refuses_account(const Snapshot& snapshot, std::string_view pool, const Account& account);
bool organizations_overlap(const std::vector<std::string>& group_organizations, const AccountOrganizations& account);
bool account_organization_allows_group(const Snapshot& snapshot, std::string_view pool, const Account& account);

std::optional<std::string> account_email_domain(const Account& account);
std::vector<OrganizationRepair> collect_organization_repairs(const Snapshot& snapshot);
void note_organization_assignment(Snapshot& snapshot, const std::string& account_id,
                                  const std::string& organization_id, bool also, const Clock& clock);
// When an account joins group `pool`: the organization its e-mail domain names, when the group
// serves it and nothing else decided the account's organizations.
void assign_account_organizations(Snapshot& snapshot, const std::string& account_id, std::string_view pool,
                                  const std::vector<std::string>& group_organizations, const Clock& clock);

// Whether `path` is `folder` or lies inside it, comparing path components.
bool path_within(std::string_view path, std::string_view folder);
const Project* resolve_group_for_folder(const Snapshot& snapshot, std::string_view path);

}  // namespace lanternwick
