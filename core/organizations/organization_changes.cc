#include "core/organizations/organization_changes.h"

#include <algorithm>

#include "core/rules/group_table.h"
#include "base/identifiers.h"
#include "core/rules/organization_repairs.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"
#include "base/text.h"

namespace lanternwick {
namespace {

const Error kNotFound{"Organization not found."};
const Error kNameRule{"Name the organization in 1 to 80 characters."};
const Error kNothing{"Nothing to restore."};

Result<std::vector<std::string>> normalize_organization_domains(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& text : given) {
    auto domain = normalize_domain(text);
    if (!domain) return Error{"A domain is a name such as example.com."};
    if (std::find(out.begin(), out.end(), *domain) == out.end()) out.push_back(*domain);
  }
  if (out.size() > 16) return Error{"An organization has at most 16 domains."};
  return out;
}

Status check_organization_unique(const Snapshot& s, const std::optional<std::string>& left_out, const std::string& name,
                                 const std::vector<std::string>& domains) {
  const std::string trimmed = trim_unicode_whitespace(name);
  for (const auto& o : s.organizations) {
    if (left_out && o.id == *left_out) continue;
    if (eq_ignore_ascii_case(trim_unicode_whitespace(o.name), trimmed)) {
      return Error{"Another organization already has this name."};
    }
    for (const auto& d : domains) {
      if (std::find(o.domains.begin(), o.domains.end(), d) != o.domains.end()) {
        return Error{"Another organization already has this domain."};
      }
    }
  }
  return {};
}

Organization* find_in(Snapshot& s, const std::string& id) {
  for (auto& o : s.organizations) if (o.id == id) return &o;
  return nullptr;
}

// Runs `edit` on a copy under the write lock and commits when it answers true; raises the
// change counter after a commit.
template <class F>
Status change_store(AccountStore& store, F&& edit) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  LW_ASSIGN_OR_RETURN(bool changed, edit(copy));
  if (!changed) return {};
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  store.raise_change_counter();
  return {};
}

}  // namespace

Result<Organization> add_organization(AccountStore& store, const std::string& name,
                                      const std::vector<std::string>& domains) {
  if (!is_valid_organization_name(name)) return kNameRule;
  LW_ASSIGN_OR_RETURN(auto normal, normalize_organization_domains(domains));
  Organization added;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    if (s.organizations.size() > 31) return Error{"At most 32 organizations."};
    LW_RETURN_IF_ERROR(check_organization_unique(s, std::nullopt, name, normal));
    LW_ASSIGN_OR_RETURN(added.id, new_uuid_v4());
    added.name = trim_unicode_whitespace(name);
    added.domains = normal;
    added.created_at = store.clock().unix_now_secs();
    s.organizations.push_back(added);
    push_event(s, "organization", std::nullopt, "added", store.clock());
    return true;
  }));
  return added;
}

Result<Organization> edit_organization(AccountStore& store, const std::string& id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::vector<std::string>>& domains) {
  if (name && !is_valid_organization_name(*name)) return kNameRule;
  if (!name && !domains) return Error{"Give the organization a new name, new domains, or both."};
  std::optional<std::vector<std::string>> normal;
  if (domains) {
    LW_ASSIGN_OR_RETURN(normal, normalize_organization_domains(*domains));
  }
  Organization edited;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    Organization* o = find_in(s, id);
    if (!o) return kNotFound;
    std::string new_name = name ? trim_unicode_whitespace(*name) : o->name;
    std::vector<std::string> new_domains = normal ? *normal : o->domains;
    LW_RETURN_IF_ERROR(check_organization_unique(s, id, new_name, new_domains));
    o->name = new_name;
    o->domains = new_domains;
    edited = *o;
    push_event(s, "organization", std::nullopt, "updated", store.clock());
    return true;
  }));
  return edited;
}

Result<Organization> remove_organization(AccountStore& store, const std::string& id) {
  Organization removed;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    auto it = std::find_if(s.organizations.begin(), s.organizations.end(), [&](const Organization& o) { return o.id == id; });
    if (it == s.organizations.end()) return kNotFound;
    removed = *it;
    s.organizations.erase(it);
    std::erase_if(s.memberships, [&](const auto& entry) { return entry.second == id; });
    for (auto& [account, list] : s.also_organizations) std::erase(list, id);
    std::erase_if(s.also_organizations, [](const auto& entry) { return entry.second.empty(); });
    std::erase(s.isolated_organizations, id);
    for (auto& g : s.projects) std::erase(g.organizations, id);
    push_event(s, "organization", std::nullopt, "removed", store.clock());
    return true;
  }));
  return removed;
}

Status unlink_service_organizations(AccountStore& store) {
  return change_store(store, [&](Snapshot& s) -> Result<bool> {
    if (std::none_of(s.organizations.begin(), s.organizations.end(),
                     [](const Organization& o) { return o.kestrelmoor_id.has_value(); })) {
      return false;
    }
    for (auto& o : s.organizations) o.kestrelmoor_id.reset();
    push_event(s, "organization", std::nullopt, "updated", store.clock());
    return true;
  });
}

Status restore_organization(AccountStore& store, Organization organization) {
  organization.kestrelmoor_id.reset();
  return change_store(store, [&](Snapshot& s) -> Result<bool> {
    if (find_in(s, organization.id)) return Error{"Organization already here."};
    if (s.organizations.size() >= 32) return Error{"At most 32 organizations."};
    LW_RETURN_IF_ERROR(check_organization_unique(s, std::nullopt, organization.name, organization.domains));
    std::erase_if(organization.provider_organizations, [&](const std::string& key) {
      return std::any_of(s.organizations.begin(), s.organizations.end(), [&](const Organization& o) {
        return std::find(o.provider_organizations.begin(), o.provider_organizations.end(), key) !=
               o.provider_organizations.end();
      });
    });
    s.organizations.push_back(organization);
    push_event(s, "organization", std::nullopt, "added", store.clock());
    return true;
  });
}

Status restore_organization_membership(AccountStore& store, const std::string& account_id,
                                       const std::string& first_context) {
  return change_store(store, [&](Snapshot& s) -> Result<bool> {
    bool known_account = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.id == account_id; });
    if (s.memberships.count(account_id) || !known_account ||
        (first_context != "personal" && !find_in(s, first_context))) {
      return kNothing;
    }
    s.memberships[account_id] = first_context;
    return true;
  });
}

Result<int> repair_restored_organizations(AccountStore& store, const std::set<std::string>& account_ids) {
  int applied = 0;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    for (const auto& repair : collect_organization_repairs(s)) {
      if (!account_ids.count(repair.account_id)) continue;
      note_organization_assignment(s, repair.account_id, repair.organization_id, repair.also, store.clock());
      ++applied;
    }
    return applied > 0;
  }));
  return applied;
}

Result<bool> clear_organization_choices(AccountStore& store, const std::set<std::string>& account_ids) {
  bool cleared = false;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    auto before = s.memberships.size() + s.also_organizations.size();
    std::erase_if(s.memberships, [&](const auto& entry) { return account_ids.count(entry.first) > 0; });
    std::erase_if(s.also_organizations, [&](const auto& entry) { return account_ids.count(entry.first) > 0; });
    cleared = s.memberships.size() + s.also_organizations.size() != before;
    return cleared;
  }));
  return cleared;
}

Status restore_also_organizations(AccountStore& store, const std::string& account_id,
                                  const std::vector<std::string>& organization_ids) {
  return change_store(store, [&](Snapshot& s) -> Result<bool> {
    std::vector<std::string> kept;
    for (const auto& id : organization_ids) {
      if (find_in(s, id) && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    }
    bool known_account = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.id == account_id; });
    if (kept.empty() || s.also_organizations.count(account_id) || !known_account) return kNothing;
    s.also_organizations[account_id] = kept;
    return true;
  });
}

namespace {

std::optional<std::string> provider_organization_key(const Account& a) {
  if (!a.external_identity) return std::nullopt;
  const auto& field = a.provider == Provider::codex ? a.external_identity->account_id : a.external_identity->organization_id;
  if (!field) return std::nullopt;
  return std::string(provider_name(a.provider)) + ":" + *field;
}

}  // namespace

Result<OrganizationChoiceResult> apply_organization_choice(AccountStore& store, const std::string& account_id,
                                                           const std::optional<std::string>& first,
                                                           const std::optional<std::vector<std::string>>& further,
                                                           bool team) {
  OrganizationChoiceResult result;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    auto account = std::find_if(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.id == account_id; });
    if (account == s.accounts.end()) return Error{"Account not found"};
    auto key = provider_organization_key(*account);
    if (key) {
      result.sharing = static_cast<int>(std::count_if(s.accounts.begin(), s.accounts.end(), [&](const Account& a) {
        return a.id != account_id && provider_organization_key(a) == key;
      }));
    }
    if (first && *first != "personal") {
      if (!find_in(s, *first)) return kNotFound;
      s.memberships[account_id] = *first;
      if (team && key) {
        for (auto& o : s.organizations) std::erase(o.provider_organizations, *key);
        Organization* target = find_in(s, *first);
        if (target->provider_organizations.size() < 64) target->provider_organizations.push_back(*key);
      }
    } else if (first) {
      s.memberships[account_id] = "personal";
      if (team && key) {
        for (auto& o : s.organizations) std::erase(o.provider_organizations, *key);
      }
    } else {
      s.memberships.erase(account_id);
    }
    if (further) {
      if (further->empty()) {
        s.also_organizations.erase(account_id);
      } else {
        if (s.organizations.empty() ||
            std::any_of(further->begin(), further->end(), [&](const std::string& id) { return !find_in(s, id); })) {
          return kNotFound;
        }
        s.also_organizations[account_id] = *further;
      }
    }
    push_event(s, "organization", account_id, "assigned", store.clock());
    result.context = account_organizations(s, *account);
    if (first && key) {
      result.provider_move = team ? OrganizationChoiceResult::ProviderMove::moved : OrganizationChoiceResult::ProviderMove::kept;
    }
    return true;
  }));
  return result;
}

Result<OrganizationChoiceResult> parse_organization_choice(AccountStore& store, const std::string& account_id,
                                                           const std::vector<std::string>& choices, bool team) {
  std::optional<std::string> first;
  std::vector<std::string> further;
  if (!choices.empty()) {
    first = trim_unicode_whitespace(choices.front());
    for (size_t i = 1; i < choices.size(); ++i) {
      std::string entry = trim_unicode_whitespace(choices[i]);
      if (entry.empty()) continue;
      if (entry == "personal" && *first != "personal") {
        return Error{
            "Name personal first, then the organizations it also works for: an account's personal context can only "
            "be its first."};
      }
      if (entry == *first || std::find(further.begin(), further.end(), entry) != further.end()) continue;
      further.push_back(entry);
    }
    if (*first == "auto") first.reset();
  }
  return apply_organization_choice(store, account_id, first, further, team);
}

Result<OrganizationChoiceResult> set_organization_choice(AccountStore& store, const std::string& account_id,
                                                         const std::optional<std::string>& first, bool team) {
  if (first) return apply_organization_choice(store, account_id, first, std::nullopt, team);
  return apply_organization_choice(store, account_id, std::nullopt, std::vector<std::string>{}, team);
}

Result<bool> apply_group_balancing(AccountStore& store, const std::string& pool, const std::string& account_id,
                                   bool lend) {
  bool changed = false;
  LW_RETURN_IF_ERROR(change_store(store, [&](Snapshot& s) -> Result<bool> {
    const Account* account = find_account(s, account_id);
    if (!account) return Error{"Account not found"};
    const bool to_default = pool == "default";
    Project* group = to_default ? nullptr : find_group(s, pool);
    if (!to_default && !group) return Error{"Project not found."};
    std::vector<std::string>& shared = to_default ? s.default_shared : group->shared_accounts;
    const bool listed = std::find(shared.begin(), shared.end(), account_id) != shared.end();
    if (lend) {
      const Project* tokens = pay_per_token_group(s);
      if (listed || (tokens && account->pool == tokens->pool) || account->pool == pool ||
          (account->pool != "default" && !find_group(s, account->pool)) || !account_fits_context(s, pool, *account)) {
        return false;
      }
      for (const auto& other : s.accounts) {
        if (other.id != account->id && other.pool == pool && same_sign_in(other, *account)) return false;
      }
      shared.push_back(account_id);
      if (account->pool == "default" &&
          std::find(s.default_lent.begin(), s.default_lent.end(), account_id) == s.default_lent.end()) {
        s.default_lent.push_back(account_id);
      }
    } else {
      if (!listed) return false;
      std::erase(shared, account_id);
    }
    prune_group_sharing(s);
    refresh_snapshot_routes(s);
    push_event(s, "balancing", account_id, lend ? "lent" : "returned", store.clock());
    changed = true;
    return true;
  }));
  return changed;
}

}  // namespace lanternwick
