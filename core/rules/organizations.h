// Organizations of the store and what they mean for accounts and groups: the organization
// records' invariants (checked at every commit), the organizations an account works for, the
// isolation rule of isolated organizations, the fit of an account's organizations with a group's,
// the one-time assignment of organizations by e-mail domain, and the group that holds a folder.
// Thread-safety: pure functions of the `Snapshot` they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"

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
// What two organization names are compared by: the name trimmed of Unicode white space and in
// Unicode lower case (the root locale's, so the same on every computer).
std::string organization_name_key(std::string_view name);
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
void note_organization_assignment(Snapshot& snapshot, const std::string& account_id,
                                  const std::string& organization_id, bool also, const Clock& clock);

// Whether `path` is `folder` or lies inside it, comparing path components.
bool path_within(std::string_view path, std::string_view folder);
const Project* resolve_group_for_folder(const Snapshot& snapshot, std::string_view path);

// Organization scopes: "org:<id>" or "personal". Entries: optional organization ids, absent
// standing for personal.
using OrganizationEntries = std::vector<std::optional<std::string>>;
std::string organization_scope_for_folder(const Snapshot& snapshot, const OrganizationEntries& entries,
                                          const std::optional<std::string>& pool, std::string_view path);
std::string account_scope_for_folder(const Snapshot& snapshot, const Account& account,
                                     const std::optional<std::string>& pool, std::string_view path);
// The context a launch of the account in the group `pool` runs in: "org:<id>" or "personal".
std::string launch_context_text(const Snapshot& snapshot, const Account& account, std::string_view pool,
                                std::string_view folder);
// The first organization whose domains hold the account's e-mail domain, whatever the account
// works for.
const Organization* organization_by_domain(const Snapshot& snapshot, const Account& account);
// That organization while the person has not decided the account's first organization and the
// account does not work for it yet.
const Organization* domain_organization_suggestion(const Snapshot& snapshot, const Account& account);
std::vector<const Project*> groups_of_organization(const std::vector<Project>& groups, std::string_view organization);
// The groups naming at least one isolated organization that exists, in list order.
std::vector<const Project*> next_isolated_group(const Snapshot& snapshot);
// The list with the flag; an empty list becomes the single word "personal", not isolated.
std::pair<std::vector<std::string>, bool> organizations_or_personal(std::vector<std::string> ids, bool flag);

// Names of an account's and a group's contexts as shown to the person.
struct ContextNames {
  std::vector<std::string> names;
  std::vector<std::string> isolated;  // the account's isolated organizations' names
};
struct GroupContext {
  std::vector<std::string> names;
  bool isolated = false;
};
struct ContextRefusal {
  std::string code;
  std::string message;
};
ContextNames account_context_names(const Snapshot& snapshot, const Account& account);
GroupContext group_organizations(const Snapshot& snapshot, std::string_view pool);
std::optional<ContextRefusal> describe_outside_context(const ContextNames& account, const GroupContext& group);
std::optional<ContextRefusal> seat_context_refusal(const Snapshot& snapshot, std::string_view pool,
                                                   const Account& account);
bool account_fits_group(const Snapshot& snapshot, std::string_view pool, const Account& account,
                        const std::vector<std::string>& personal_may_serve);
// The groups holding the account that its organizations do not allow.
std::vector<const Project*> check_account_organizations(const Snapshot& snapshot, const Account& account);
// One notice per such group: the account serves it anyway.
std::vector<json::Value> explain_organization_mismatch(const Snapshot& snapshot, const Account& account);

// Texts hidden in shared output, each with the label that replaces it.
struct RedactionEntry {
  std::string text;
  std::string label;
};
void add_redaction_entry(std::vector<RedactionEntry>& entries, std::string_view text, std::string label);
void sort_redaction_entries(std::vector<RedactionEntry>& entries);

}  // namespace lanternwick
