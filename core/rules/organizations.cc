#include "core/rules/organizations.h"

#include <algorithm>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/rules/record_validators.h"
#include "base/utf8.h"
#include "core/rules/event_history.h"
#include "base/text.h"

namespace lanternwick {
namespace {

const Error kInvalid{"Invalid organization metadata"};
const Error kBounds{"Invalid metadata bounds"};

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = i + 1;
    }
  }
  return parts;
}

bool valid_kestrelmoor_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

std::string organization_name_key(std::string_view name) {
  const std::string_view trimmed = trim_unicode_white_space(name);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_valid_organization_name(std::string_view name) {
  auto points = decode_utf8(trim_unicode_whitespace(name));
  return points && !points->empty() && points->size() <= 80 && std::none_of(points->begin(), points->end(), is_control_char);
}

std::optional<std::string> normalize_domain(std::string_view text) {
  std::string d = trim_unicode_whitespace(text);
  size_t at = d.find_first_not_of('@');
  d = at == std::string::npos ? std::string() : d.substr(at);
  while (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty()) return std::nullopt;
  for (auto& c : d) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (d.size() > 253 || d.find('.') == std::string::npos) return std::nullopt;
  size_t start = 0;
  for (size_t i = 0; i <= d.size(); ++i) {
    if (i < d.size() && d[i] != '.') continue;
    std::string_view label(d.data() + start, i - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    start = i + 1;
  }
  return d;
}

Status validate_organizations(const Snapshot& s) {
  if (s.organizations.size() > 32 || s.memberships.size() > 256) return kBounds;
  std::set<std::string> ids, domains, provider_keys;
  std::set<std::string> names;
  for (const auto& o : s.organizations) {
    if (!is_canonical_id(o.id) || !ids.insert(o.id).second) return kInvalid;
    if (!is_valid_organization_name(o.name) || !names.insert(organization_name_key(o.name)).second) return kInvalid;
    if (o.domains.size() > 16 || o.provider_organizations.size() > 64 || o.created_at < 1) return kInvalid;
    if (o.kestrelmoor_id && !valid_kestrelmoor_id(*o.kestrelmoor_id)) return kInvalid;
    for (const auto& d : o.domains) {
      auto normal = normalize_domain(d);
      if (!normal || *normal != d || !domains.insert(d).second) return kInvalid;
    }
    for (const auto& p : o.provider_organizations) {
      bool prefixed = p.rfind("claude:", 0) == 0 || p.rfind("codex:", 0) == 0;
      if (p.size() > 300 || !prefixed || !is_clean_text(p) || !provider_keys.insert(p).second) return kInvalid;
    }
  }
  for (const auto& g : s.projects) {
    for (const auto& id : g.organizations) if (!ids.count(id)) return kInvalid;
  }
  for (const auto& [account, value] : s.memberships) {
    if (!is_canonical_id(account) || (value != "personal" && !ids.count(value))) return kInvalid;
  }
  if (s.also_organizations.size() > 256) return kBounds;
  for (const auto& [account, list] : s.also_organizations) {
    if (!is_canonical_id(account) || list.empty() || list.size() > 32 || s.organizations.empty()) return kInvalid;
    std::set<std::string> seen;
    for (const auto& id : list) if (!ids.count(id) || !seen.insert(id).second) return kInvalid;
  }
  return {};
}

const Organization* find_organization(const std::vector<Organization>& organizations, std::string_view id) {
  for (const auto& o : organizations) if (o.id == id) return &o;
  return nullptr;
}

AccountOrganizations account_organizations(const Snapshot& s, const Account& account) {
  AccountOrganizations out;
  bool decided = false;
  if (auto it = s.memberships.find(account.id); it != s.memberships.end()) {
    if (it->second == "personal") {
      out.source = AccountOrganizations::Source::membership;
      decided = true;
    } else if (find_organization(s.organizations, it->second)) {
      out.primary = it->second;
      out.source = AccountOrganizations::Source::membership;
      decided = true;
    }
  }
  if (!decided && account.external_identity) {
    const auto& identity = *account.external_identity;
    const auto& field = account.provider == Provider::claude ? identity.organization_id : identity.account_id;
    if (field) {
      std::string key = std::string(provider_name(account.provider)) + ":" + *field;
      for (const auto& o : s.organizations) {
        if (std::find(o.provider_organizations.begin(), o.provider_organizations.end(), key) !=
            o.provider_organizations.end()) {
          out.primary = o.id;
          out.source = AccountOrganizations::Source::provider;
          break;
        }
      }
    }
  }
  if (auto it = s.also_organizations.find(account.id); it != s.also_organizations.end()) {
    for (const auto& id : it->second) {
      if (!find_organization(s.organizations, id) || (out.primary && *out.primary == id)) continue;
      if (std::find(out.extras.begin(), out.extras.end(), id) == out.extras.end()) out.extras.push_back(id);
    }
  }
  return out;
}

bool has_organization_entry(const AccountOrganizations& o, const std::optional<std::string>& id) {
  if (!id) return !o.primary.has_value();
  return (o.primary && *o.primary == *id) || std::find(o.extras.begin(), o.extras.end(), *id) != o.extras.end();
}

bool is_isolated_organization(const Snapshot& s, std::string_view id) {
  return std::find(s.isolated_organizations.begin(), s.isolated_organizations.end(), id) !=
             s.isolated_organizations.end() &&
         find_organization(s.organizations, id) != nullptr;
}

std::vector<std::string> account_isolated_organizations(const Snapshot& s, const Account& account) {
  std::vector<std::string> out;
  if (s.isolated_organizations.empty()) return out;
  auto orgs = account_organizations(s, account);
  if (orgs.primary && is_isolated_organization(s, *orgs.primary)) out.push_back(*orgs.primary);
  for (const auto& id : orgs.extras) if (is_isolated_organization(s, id)) out.push_back(id);
  return out;
}

bool group_refuses_account(const Snapshot& s, std::string_view pool, const Account& account) {
  if (s.isolated_organizations.empty() || pool.rfind("machine_", 0) == 0) return false;
  auto isolated = account_isolated_organizations(s, account);
  auto group = std::find_if(s.projects.begin(), s.projects.end(), [&](const Project& g) { return g.pool == pool; });
  if (group == s.projects.end()) return !isolated.empty();
  bool serves_isolated = std::any_of(group->organizations.begin(), group->organizations.end(),
                                     [&](const std::string& id) { return is_isolated_organization(s, id); });
  if (!serves_isolated && isolated.empty()) return false;
  bool all_within = !group->organizations.empty() &&
                    std::all_of(group->organizations.begin(), group->organizations.end(), [&](const std::string& id) {
                      return std::find(isolated.begin(), isolated.end(), id) != isolated.end();
                    });
  return !all_within;
}

bool organizations_overlap(const std::vector<std::string>& group, const AccountOrganizations& account) {
  if (group.empty()) return !account.primary.has_value();
  return std::any_of(group.begin(), group.end(), [&](const std::string& id) {
    return (account.primary && *account.primary == id) ||
           std::find(account.extras.begin(), account.extras.end(), id) != account.extras.end();
  });
}

bool account_organization_allows_group(const Snapshot& s, std::string_view pool, const Account& account) {
  if (s.organizations.empty()) return true;
  if (group_refuses_account(s, pool, account)) return false;
  auto group = std::find_if(s.projects.begin(), s.projects.end(), [&](const Project& g) { return g.pool == pool; });
  if (group == s.projects.end()) return true;
  return organizations_overlap(group->organizations, account_organizations(s, account));
}

std::optional<std::string> account_email_domain(const Account& account) {
  const std::string* source = &account.label;
  if (account.external_identity && account.external_identity->email) source = &*account.external_identity->email;
  size_t at = source->rfind('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view local(source->data(), at);
  auto points = decode_utf8(local);
  if (!points || std::any_of(points->begin(), points->end(), is_unicode_white_space)) return std::nullopt;
  return normalize_domain(source->substr(at + 1));
}

void note_organization_assignment(Snapshot& s, const std::string& account_id, const std::string& organization_id,
                                  bool also, const Clock& clock) {
  if (also) {
    auto& list = s.also_organizations[account_id];
    if (std::find(list.begin(), list.end(), organization_id) == list.end()) list.push_back(organization_id);
  } else {
    s.memberships[account_id] = organization_id;
  }
  push_event(s, "organization", account_id, "assigned", clock);
}

bool path_within(std::string_view path, std::string_view folder) {
  auto p = components(path);
  auto f = components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

const Project* resolve_group_for_folder(const Snapshot& s, std::string_view path) {
  std::vector<const Project*> candidates;
  for (const auto& g : s.projects) {
    if (std::any_of(g.folders.begin(), g.folders.end(), [&](const std::string& f) { return path_within(path, f); })) {
      candidates.push_back(&g);
    }
  }
  if (!s.organizations.empty() && candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Project* a, const Project* b) {
      return a->organizations.empty() && !b->organizations.empty();
    });
  }
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [](const Project* g) { return g->off; }),
                   candidates.end());
  if (candidates.empty()) return nullptr;
  for (const Project* g : candidates) {
    for (const auto& a : s.accounts) if (a.enabled && a.pool == g->pool) return g;
  }
  return candidates.front();
}

}  // namespace lanternwick

namespace lanternwick {
namespace {

std::string name_of(const Snapshot& s, const std::string& id) {
  const Organization* o = find_organization(s.organizations, id);
  return o ? o->name : id;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return eq_ignore_ascii_case(n, name); });
}

OrganizationEntries group_entries(const Project& g) {
  OrganizationEntries out;
  for (const auto& id : g.organizations) out.emplace_back(id);
  if (out.empty()) out.emplace_back(std::nullopt);
  return out;
}

}  // namespace

std::string organization_scope_for_folder(const Snapshot& s, const OrganizationEntries& entries,
                                          const std::optional<std::string>& pool, std::string_view path) {
  if (s.organizations.empty() || entries.empty()) return "personal";
  const Project* g = nullptr;
  if (pool) {
    for (const auto& p : s.projects) if (p.pool == *pool) g = &p;
  }
  if (!g) g = resolve_group_for_folder(s, path);
  std::optional<std::string> deciding = entries.front();
  if (g) {
    auto group = group_entries(*g);
    deciding = group.front();
    for (const auto& e : group) {
      if (std::find(entries.begin(), entries.end(), e) != entries.end()) {
        deciding = e;
        break;
      }
    }
  }
  return deciding ? "org:" + *deciding : "personal";
}

std::string account_scope_for_folder(const Snapshot& s, const Account& account, const std::optional<std::string>& pool,
                                     std::string_view path) {
  auto orgs = account_organizations(s, account);
  OrganizationEntries entries{orgs.primary};
  for (const auto& id : orgs.extras) entries.emplace_back(id);
  return organization_scope_for_folder(s, entries, pool, path);
}

std::string launch_context_text(const Snapshot& s, const Account& account, std::string_view pool,
                                std::string_view folder) {
  return account_scope_for_folder(s, account, std::string(pool), folder);
}

const Organization* organization_by_domain(const Snapshot& s, const Account& account) {
  auto domain = account_email_domain(account);
  if (!domain) return nullptr;
  for (const auto& o : s.organizations) {
    if (std::find(o.domains.begin(), o.domains.end(), *domain) != o.domains.end()) return &o;
  }
  return nullptr;
}

const Organization* domain_organization_suggestion(const Snapshot& s, const Account& account) {
  const Organization* match = organization_by_domain(s, account);
  if (!match) return nullptr;
  auto orgs = account_organizations(s, account);
  if (orgs.source == AccountOrganizations::Source::membership || has_organization_entry(orgs, match->id)) return nullptr;
  return match;
}

std::vector<const Project*> groups_of_organization(const std::vector<Project>& groups, std::string_view organization) {
  std::vector<const Project*> out;
  for (const auto& g : groups) {
    if (std::find(g.organizations.begin(), g.organizations.end(), organization) != g.organizations.end()) {
      out.push_back(&g);
    }
  }
  return out;
}

std::vector<const Project*> next_isolated_group(const Snapshot& s) {
  std::vector<const Project*> out;
  if (s.isolated_organizations.empty()) return out;
  for (const auto& g : s.projects) {
    if (std::any_of(g.organizations.begin(), g.organizations.end(),
                    [&](const std::string& id) { return is_isolated_organization(s, id); })) {
      out.push_back(&g);
    }
  }
  return out;
}

std::pair<std::vector<std::string>, bool> organizations_or_personal(std::vector<std::string> ids, bool flag) {
  if (ids.empty()) return {{"personal"}, false};
  return {std::move(ids), flag};
}

ContextNames account_context_names(const Snapshot& s, const Account& account) {
  ContextNames out;
  auto orgs = account_organizations(s, account);
  out.names.push_back(orgs.primary ? name_of(s, *orgs.primary) : "personal");
  for (const auto& id : orgs.extras) out.names.push_back(name_of(s, id));
  for (const auto& id : account_isolated_organizations(s, account)) out.isolated.push_back(name_of(s, id));
  return out;
}

GroupContext group_organizations(const Snapshot& s, std::string_view pool) {
  GroupContext out;
  const Project* g = nullptr;
  for (const auto& p : s.projects) if (p.pool == pool) { g = &p; break; }
  if (g) {
    for (const auto& id : g->organizations) {
      out.names.push_back(name_of(s, id));
      if (is_isolated_organization(s, id)) out.isolated = true;
    }
  }
  if (out.names.empty()) out.names = {"personal"};
  return out;
}

std::optional<ContextRefusal> describe_outside_context(const ContextNames& f, const GroupContext& h) {
  if (f.names.empty() || h.names.empty()) {
    return ContextRefusal{"context_unread", "the seat's or the group's context could not be read, so nothing moved."};
  }
  if (!f.isolated.empty()) {
    bool all_personal = std::all_of(h.names.begin(), h.names.end(), [](const std::string& n) { return n == "personal"; });
    bool foreign = std::any_of(h.names.begin(), h.names.end(), [&](const std::string& n) { return !has_name(f.isolated, n); });
    if (all_personal || foreign) {
      return ContextRefusal{"isolated_seat_outside", "the seat belongs to the isolated organization " + join(f.isolated) +
                                                         ", so it serves only that organization's own groups; the group serves " +
                                                         join(h.names) + "."};
    }
  } else if (h.isolated) {
    return ContextRefusal{"isolated_group_foreign", "the group belongs to the isolated organization " + join(h.names) +
                                                        ", so only that organization's own seats serve it; the seat belongs to " +
                                                        join(f.names) + "."};
  }
  if (std::any_of(h.names.begin(), h.names.end(), [&](const std::string& n) { return !has_name(f.names, n); })) {
    return ContextRefusal{"outside_context", "the seat belongs to " + join(f.names) + ", the group serves " + join(h.names) +
                                                 "; a seat works for another context only on the owner's recorded word "
                                                 "(lanternwick org assign with --also)."};
  }
  return std::nullopt;
}

std::optional<ContextRefusal> seat_context_refusal(const Snapshot& s, std::string_view pool, const Account& account) {
  if (s.organizations.empty()) return std::nullopt;
  return describe_outside_context(account_context_names(s, account), group_organizations(s, pool));
}

bool account_fits_group(const Snapshot& s, std::string_view pool, const Account& account,
                        const std::vector<std::string>& personal_may_serve) {
  const bool refused = group_refuses_account(s, pool, account);
  if (!refused && !seat_context_refusal(s, pool, account)) return true;
  if (personal_may_serve.empty() || refused) return false;
  auto orgs = account_organizations(s, account);
  if (orgs.primary || !account_isolated_organizations(s, account).empty()) return false;
  const Project* g = nullptr;
  for (const auto& p : s.projects) if (p.pool == pool) { g = &p; break; }
  if (!g || g->organizations.empty()) return false;
  return std::all_of(g->organizations.begin(), g->organizations.end(), [&](const std::string& id) {
    if (is_isolated_organization(s, id)) return false;
    return std::find(personal_may_serve.begin(), personal_may_serve.end(), id) != personal_may_serve.end() ||
           std::find(orgs.extras.begin(), orgs.extras.end(), id) != orgs.extras.end();
  });
}

std::vector<const Project*> check_account_organizations(const Snapshot& s, const Account& account) {
  std::vector<const Project*> out;
  for (const auto& g : s.projects) {
    bool holds = g.pool == account.pool ||
                 std::find(g.shared_accounts.begin(), g.shared_accounts.end(), account.id) != g.shared_accounts.end();
    if (holds && !account_organization_allows_group(s, g.pool, account)) out.push_back(&g);
  }
  return out;
}

std::vector<json::Value> explain_organization_mismatch(const Snapshot& s, const Account& account) {
  auto orgs = account_organizations(s, account);
  const bool personal = !orgs.primary && orgs.extras.empty();
  auto points = decode_utf8(account.label);
  auto plain_char = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  bool plain = points && !points->empty() && points->size() <= 40 && plain_char(points->front()) &&
               std::all_of(points->begin(), points->end(), [&](char32_t c) {
                 return plain_char(c) || c == ' ' || c == '.' || c == '_' || c == '(' || c == ')' || c == '+' ||
                        c == '-' || c == '@';
               });
  const std::string shown = plain ? account.label : account.id;
  std::vector<json::Value> notices;
  for (const Project* g : check_account_organizations(s, account)) {
    const bool group_personal = g->organizations.empty();
    const std::string group = "\u201C" + g->name + "\u201D";
    std::string message =
        group_personal ? shown + " works for an organization; the personal group " + group + " uses it anyway."
        : personal ? shown + " is a personal account and the group " + group +
                         " serves an organization. It serves the group anyway; assign it the organization if it works "
                         "for it."
                   : shown + " works for another organization than the group " + group +
                         ". It serves the group anyway; assign it the group's organization too if it works for it.";
    notices.push_back(json::Value::object({
        {"code", json::Value::string("outside_organization")},
        {"account", json::Value::string(account.id)},
        {"label", json::Value::string(account.label)},
        {"pool", json::Value::string(g->pool)},
        {"group", json::Value::string(g->name)},
        {"personal", json::Value::boolean(personal)},
        {"group_personal", json::Value::boolean(group_personal)},
        {"message", json::Value::string(std::move(message))},
    }));
  }
  return notices;
}

void add_redaction_entry(std::vector<RedactionEntry>& entries, std::string_view text, std::string label) {
  std::string trimmed(trim_unicode_white_space(text));
  auto points = decode_utf8(trimmed);
  if (!points || points->size() < 4) return;
  if (std::any_of(entries.begin(), entries.end(), [&](const RedactionEntry& e) { return e.text == trimmed; })) return;
  entries.push_back({std::move(trimmed), std::move(label)});
}

void sort_redaction_entries(std::vector<RedactionEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RedactionEntry& a, const RedactionEntry& b) {
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    return a.text < b.text;
  });
}

}  // namespace lanternwick
