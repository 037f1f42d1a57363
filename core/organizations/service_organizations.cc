#include "core/organizations/service_organizations.h"

#include <algorithm>

#include "base/identifiers.h"
#include "base/utf8.h"
#include "core/rules/event_history.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

constexpr size_t kMergedEntries = 32;
constexpr size_t kMostOrganizations = 32;
constexpr size_t kMostDomains = 16;
constexpr size_t kNameKept = 68;
constexpr size_t kIdSuffix = 8;

// 1 to 128 characters, each from 33 to 126.
bool usable_service_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 33 && c <= 126; });
}

bool holds_domain(const Organization& o, const std::string& domain) {
  return std::find(o.domains.begin(), o.domains.end(), domain) != o.domains.end();
}

bool name_taken(const Snapshot& s, std::string_view name, const std::string* left_out = nullptr) {
  return std::any_of(s.organizations.begin(), s.organizations.end(), [&](const Organization& o) {
    return (left_out == nullptr || o.id != *left_out) && same_organization_name(o.name, name);
  });
}

std::vector<std::string> normal_domains(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const std::string& text : given) {
    std::optional<std::string> domain = normalize_domain(text);
    if (domain && std::find(out.begin(), out.end(), *domain) == out.end()) out.push_back(std::move(*domain));
  }
  return out;
}

Organization* find_match(Snapshot& s, const ServiceOrganization& entry, const std::vector<std::string>& domains) {
  for (Organization& o : s.organizations) {
    if (o.kestrelmoor_id == entry.id) return &o;
  }
  for (Organization& o : s.organizations) {
    if (o.kestrelmoor_id) continue;
    if (same_organization_name(o.name, entry.name)) return &o;
    if (std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return holds_domain(o, d); })) return &o;
  }
  return nullptr;
}

// The new organization for an entry that matched none, or none when it cannot be made.
Result<std::optional<Organization>> new_organization(const Snapshot& s, const ServiceOrganization& entry, int64_t now) {
  std::string name = trim_unicode_whitespace(entry.name);
  if (name_taken(s, entry.name)) {
    name = trim_unicode_whitespace(utf8_first_characters(name, kNameKept)) + " (" +
           utf8_first_characters(entry.id, kIdSuffix) + ")";
  }
  if (s.organizations.size() >= kMostOrganizations) return std::optional<Organization>();
  if (!is_valid_organization_name(name) || name_taken(s, name)) return std::optional<Organization>();
  Organization o;
  LW_ASSIGN_OR_RETURN(o.id, new_uuid_v4());
  o.name = std::move(name);
  o.created_at = now;
  o.kestrelmoor_id = entry.id;
  return std::optional<Organization>(std::move(o));
}

void add_domains(Snapshot& s, Organization& o, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    if (o.domains.size() >= kMostDomains) break;
    if (holds_domain(o, d)) continue;
    const bool elsewhere = std::any_of(s.organizations.begin(), s.organizations.end(),
                                       [&](const Organization& other) { return other.id != o.id && holds_domain(other, d); });
    if (!elsewhere) o.domains.push_back(d);
  }
}

}  // namespace

bool same_organization_name(std::string_view a, std::string_view b) {
  return organization_name_key(a) == organization_name_key(b);
}

Result<SyncCounts> sync_service_organizations(AccountStore& store, const std::vector<ServiceOrganization>& list) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot s = clone_snapshot(guard.committed());
  SyncCounts counts;
  std::vector<std::string> seen;
  const int64_t now = store.clock().unix_now_secs();
  for (size_t i = 0; i < list.size() && i < kMergedEntries; ++i) {
    const ServiceOrganization& entry = list[i];
    if (!usable_service_id(entry.id) || !is_valid_organization_name(entry.name)) continue;
    if (std::find(seen.begin(), seen.end(), entry.id) != seen.end()) continue;
    seen.push_back(entry.id);
    const std::vector<std::string> domains = normal_domains(entry.domains);
    Organization* o = find_match(s, entry, domains);
    if (o == nullptr) {
      LW_ASSIGN_OR_RETURN(std::optional<Organization> created, new_organization(s, entry, now));
      if (!created) continue;
      s.organizations.push_back(std::move(*created));
      ++counts.added;
      add_domains(s, s.organizations.back(), domains);
      continue;
    }
    const Organization before = *o;
    if (!name_taken(s, entry.name, &o->id)) o->name = trim_unicode_whitespace(entry.name);
    add_domains(s, *o, domains);
    if (!o->kestrelmoor_id) {
      o->kestrelmoor_id = entry.id;
      ++counts.linked;
    } else if (o->name != before.name || o->domains != before.domains) {
      ++counts.updated;
    }
  }
  const bool all_usable = std::all_of(list.begin(), list.end(), [](const ServiceOrganization& e) { return usable_service_id(e.id); });
  if (!list.empty() && all_usable) {
    for (Organization& o : s.organizations) {
      if (!o.kestrelmoor_id) continue;
      const bool reported = std::any_of(list.begin(), list.end(), [&](const ServiceOrganization& e) { return e.id == *o.kestrelmoor_id; });
      if (reported) continue;
      o.kestrelmoor_id.reset();
      ++counts.released;
    }
  }
  if (counts == SyncCounts{}) return counts;
  push_event(s, "organization", std::nullopt, "updated", store.clock());
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(s)));
  store.raise_change_counter();
  return counts;
}

}  // namespace lanternwick
