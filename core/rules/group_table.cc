#include "core/rules/group_table.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/path_components.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

const std::vector<std::string> kNoAccounts;
constexpr std::string_view kOnlyApiKeys =
    "Only a Claude API key can be in the pay-per-token group. Put this account in another group.";
constexpr std::string_view kKeyStays =
    "A key in the pay-per-token group stays there, under its daily ceiling, and serves no other group. Remove the "
    "account to take it out.";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class T>
void keep_if(std::vector<T>& list, auto&& keep) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const T& v) { return !keep(v); }), list.end());
}

}  // namespace

bool is_claude_api_key(const Account& a) { return a.provider == Provider::claude && a.kind == AccountKind::api_key; }

bool same_sign_in(const Account& a, const Account& b) {
  return a.provider == b.provider && a.external_identity && b.external_identity && a.external_identity->account_id &&
         b.external_identity->account_id && *a.external_identity->account_id == *b.external_identity->account_id &&
         a.external_identity->organization_id == b.external_identity->organization_id;
}

const Project* find_group(const Snapshot& s, std::string_view pool) {
  for (const auto& g : s.projects) if (g.pool == pool) return &g;
  return nullptr;
}
Project* find_group(Snapshot& s, std::string_view pool) {
  for (auto& g : s.projects) if (g.pool == pool) return &g;
  return nullptr;
}
const Account* find_account(const Snapshot& s, std::string_view id) {
  for (const auto& a : s.accounts) if (a.id == id) return &a;
  return nullptr;
}
Account* find_account(Snapshot& s, std::string_view id) {
  for (auto& a : s.accounts) if (a.id == id) return &a;
  return nullptr;
}

std::vector<const Project*> groups_holding_folder(const Snapshot& s, std::string_view folder) {
  std::vector<const Project*> out;
  for (const auto& g : s.projects) {
    if (std::any_of(g.folders.begin(), g.folders.end(),
                    [&](const std::string& f) { return path_lies_under(folder, f); })) {
      out.push_back(&g);
    }
  }
  return out;
}

const std::vector<std::string>& shared_accounts_of_group(const Snapshot& s, std::string_view pool) {
  if (pool == "default") return s.default_shared;
  const Project* g = find_group(s, pool);
  return g ? g->shared_accounts : kNoAccounts;
}

bool account_serves_group(const Snapshot& s, const Account& a, std::string_view pool) {
  if (a.pool != pool) {
    const Project* own = find_group(s, a.pool);
    if (own && own->off) return false;
    if (!contains(shared_accounts_of_group(s, pool), a.id)) return false;
  }
  return !group_refuses_account(s, pool, a);
}

bool group_shares_account(const Snapshot& s, const Account& a, std::string_view pool) {
  return contains(shared_accounts_of_group(s, pool), a.id) && !group_refuses_account(s, pool, a);
}

bool account_serves_group_checked(const Snapshot& s, const Account& a, std::string_view pool) {
  if (!account_serves_group(s, a, pool)) return false;
  if (is_claude_api_key(a)) {
    const Project* tokens = pay_per_token_group(s);
    if (tokens && tokens->pool != a.pool) return false;
  }
  if (a.kind == AccountKind::api_key && contains(s.subscriptions_only, pool)) return false;
  return true;
}

std::vector<std::string> pools_served_by_account(const Snapshot& s, const Account& a) {
  std::vector<std::string> pools{a.pool};
  const Project* own = find_group(s, a.pool);
  if (own && own->off) return pools;
  for (const auto& g : s.projects) {
    if (g.pool != a.pool && contains(g.shared_accounts, a.id) && !group_refuses_account(s, g.pool, a)) {
      pools.push_back(g.pool);
    }
  }
  if (a.pool != "default" && contains(s.default_shared, a.id) && !group_refuses_account(s, "default", a)) {
    pools.push_back("default");
  }
  return pools;
}

std::vector<std::string> account_groups(const Snapshot& s, const Account& a) {
  std::vector<std::string> pools;
  for (auto& pool : pools_served_by_account(s, a)) {
    if (!contains(pools, pool)) pools.push_back(std::move(pool));
  }
  return pools;
}

std::vector<const Account*> group_accounts(const Snapshot& s, std::string_view pool) {
  std::vector<const Account*> out;
  for (const auto& a : s.accounts) if (a.pool == pool) out.push_back(&a);
  for (const auto& id : shared_accounts_of_group(s, pool)) {
    const Account* a = find_account(s, id);
    if (!a || a->pool == pool) continue;
    const Project* own = find_group(s, a->pool);
    if (own && own->off) continue;
    out.push_back(a);
  }
  std::erase_if(out, [&](const Account* a) { return group_refuses_account(s, pool, *a); });
  return out;
}

// Hash lookups throughout, so the clean-up is linear in the sharing entries.
bool prune_group_sharing(Snapshot& s) {
  std::unordered_map<std::string, std::string> pool_of;
  for (const auto& a : s.accounts) pool_of.emplace(a.id, a.pool);
  std::unordered_set<std::string> groups;
  for (const auto& g : s.projects) groups.insert(g.pool);
  const std::unordered_set<std::string> lent_before(s.default_lent.begin(), s.default_lent.end());
  bool changed = false;
  for (auto& g : s.projects) {
    size_t before = g.shared_accounts.size();
    keep_if(g.shared_accounts, [&](const std::string& id) {
      auto it = pool_of.find(id);
      if (it == pool_of.end() || it->second == g.pool) return false;
      return groups.count(it->second) > 0 || (it->second == "default" && lent_before.count(id) > 0);
    });
    changed = changed || g.shared_accounts.size() != before;
  }
  size_t shared_before = s.default_shared.size();
  keep_if(s.default_shared, [&](const std::string& id) {
    auto it = pool_of.find(id);
    return it != pool_of.end() && groups.count(it->second) > 0;
  });
  changed = changed || s.default_shared.size() != shared_before;
  std::unordered_set<std::string> still_shared;
  for (const auto& g : s.projects) still_shared.insert(g.shared_accounts.begin(), g.shared_accounts.end());
  keep_if(s.default_lent, [&](const std::string& id) {
    auto it = pool_of.find(id);
    return it != pool_of.end() && it->second == "default" && still_shared.count(id) > 0;
  });
  return changed;
}

std::vector<std::string> valid_route_keys(const Snapshot& s) {
  std::vector<std::string> keys;
  for (const auto& [key, id] : s.routes) {
    const Account* a = find_account(s, id);
    if (!a) continue;
    for (const auto& pool : pools_served_by_account(s, *a)) {
      if (key == std::string(provider_name(a->provider)) + ":" + pool) {
        keys.push_back(key);
        break;
      }
    }
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> stale_routes(const Snapshot& s) {
  std::vector<std::pair<std::string, std::string>> out;
  auto valid = valid_route_keys(s);
  for (const auto& [key, id] : s.routes) {
    if (find_account(s, id) && !contains(valid, key)) out.emplace_back(key, id);
  }
  return out;
}

void refresh_snapshot_routes(Snapshot& s) {
  auto valid = valid_route_keys(s);
  std::erase_if(s.routes, [&](const auto& entry) { return !contains(valid, entry.first); });
}

const Project* pay_per_token_group(const Snapshot& s) {
  for (const auto& g : s.projects) if (g.tokens) return &g;
  return nullptr;
}

std::string pay_per_token_pool(const Snapshot& s) {
  if (const Project* g = pay_per_token_group(s)) return g->pool;
  auto used = [&](const std::string& pool) {
    return find_group(s, pool) != nullptr ||
           std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.pool == pool; });
  };
  std::string pool = "tokens";
  for (int n = 2; used(pool); ++n) pool = "tokens-" + std::to_string(n);
  return pool;
}

std::string ensure_pay_per_token_group(Snapshot& s, const Clock& clock) {
  if (const Project* g = pay_per_token_group(s)) return g->pool;
  Project group;
  group.pool = pay_per_token_pool(s);
  group.name = "Pay-per-token keys";
  group.created_at = clock.unix_now_secs();
  group.tokens = true;
  group.off = true;
  s.projects.push_back(group);
  return group.pool;
}

void sort_groups(Snapshot& s) {
  std::stable_sort(s.projects.begin(), s.projects.end(),
                   [](const Project& a, const Project& b) { return a.name < b.name; });
}

std::set<std::pair<std::string, std::string>> sharing_pairs(const Snapshot& s) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& g : s.projects) for (const auto& id : g.shared_accounts) pairs.emplace(g.pool, id);
  for (const auto& id : s.default_shared) pairs.emplace("default", id);
  for (const auto& id : s.default_lent) pairs.emplace("lent", id);
  return pairs;
}

std::vector<std::string> acceptable_shared_accounts(const std::vector<std::string>& requested, const Snapshot& s,
                                                    std::string_view pool, bool sharing) {
  std::vector<std::string> out;
  if (!sharing) return out;
  for (const auto& id : requested) {
    const Account* a = find_account(s, id);
    if (!a || a->pool == pool) continue;
    if (find_group(s, a->pool) || (a->pool == "default" && contains(s.default_lent, id))) out.push_back(id);
  }
  return out;
}

std::vector<std::string> api_key_routes_of_pool(const Snapshot& s, std::string_view pool) {
  std::vector<std::string> keys;
  for (const auto& [key, id] : s.routes) {
    size_t colon = key.find(':');
    if (colon == std::string::npos || std::string_view(key).substr(colon + 1) != pool) continue;
    const Account* a = find_account(s, id);
    if (a && a->kind == AccountKind::api_key) keys.push_back(key);
  }
  return keys;
}

bool account_fits_context(const Snapshot& s, std::string_view pool, const Account& account) {
  return !group_refuses_account(s, pool, account) && !seat_context_refusal(s, pool, account);
}

const Machine* machine_of_account(const Snapshot& s, std::string_view account_id) {
  const Account* a = find_account(s, account_id);
  if (!a) return nullptr;
  for (const auto& m : s.machines) if (m.pool == a->pool) return &m;
  return nullptr;
}

bool is_model_id(std::string_view text) {
  return !text.empty() && text.size() <= 120 && text.find('/') != std::string_view::npos &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '/' || c == ':' || c == '_';
         });
}

bool is_valid_source(std::string_view text) {
  if (text.size() > 300) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2 || parts.size() > 8 || parts[0].find('.') == std::string_view::npos) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return !part.empty() && part.size() <= 100 && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
  });
}

bool is_workflow_id(std::string_view text) {
  return text.size() == 19 && text.substr(0, 3) == "wf_" &&
         std::all_of(text.begin() + 3, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_group_table(const Snapshot& s) {
  const Error invalid{"Invalid project metadata"};
  if (s.projects.size() > kGroupLimit) return Error{"Invalid metadata bounds"};
  // Accounts by id and every shared id, so each lookup below costs one hash probe.
  std::unordered_map<std::string_view, const Account*> account_by_id;
  for (const auto& a : s.accounts) account_by_id.emplace(a.id, &a);
  auto account_named = [&](const std::string& id) -> const Account* {
    auto it = account_by_id.find(id);
    return it == account_by_id.end() ? nullptr : it->second;
  };
  std::unordered_set<std::string_view> shared_anywhere(s.default_shared.begin(), s.default_shared.end());
  shared_anywhere.insert(s.default_lent.begin(), s.default_lent.end());
  for (const auto& g : s.projects) shared_anywhere.insert(g.shared_accounts.begin(), g.shared_accounts.end());
  // Per pay-per-token group: first every account of its pool is a key, then none of them is shared.
  for (const auto& g : s.projects) {
    if (!g.tokens) continue;
    for (const auto& a : s.accounts) {
      if (a.pool == g.pool && !is_claude_api_key(a)) return Error{std::string(kOnlyApiKeys)};
    }
    for (const auto& a : s.accounts) {
      if (a.pool == g.pool && shared_anywhere.count(a.id) > 0) return Error{std::string(kKeyStays)};
    }
  }
  std::unordered_set<std::string> ids;
  size_t folders = 0, token_groups = 0;
  for (const auto& g : s.projects) {
    if (!is_group_id(g.pool) || !ids.insert(g.pool).second) return invalid;
    if (!is_valid_label(g.name)) return invalid;
    if (!g.tokens && g.folders.empty()) return invalid;
    if (g.tokens && (!g.shared_accounts.empty() || ++token_groups > 1)) return invalid;
    if (g.sources.size() > 16 || !std::all_of(g.sources.begin(), g.sources.end(), [](const std::string& src) {
          return is_valid_source(src);
        })) {
      return invalid;
    }
    for (const auto& f : g.folders) {
      if (f.empty() || f.size() > 1024 || !is_clean_text(f) || f[0] != '/') return invalid;
    }
    if (g.created_at < 1 || g.organizations.size() > 16 || g.shared_accounts.size() > 256) return invalid;
    std::unordered_set<std::string> shared;
    for (const auto& id : g.shared_accounts) {
      const Account* a = account_named(id);
      if (!shared.insert(id).second || !a || a->pool == g.pool) return invalid;
    }
    std::unordered_set<std::string> orgs(g.organizations.begin(), g.organizations.end());
    if (orgs.size() != g.organizations.size()) return invalid;
    folders += g.folders.size();
  }
  if (folders > 1024) return invalid;
  auto check_list = [&](const std::vector<std::string>& list, bool want_default) {
    if (list.size() > 256) return false;
    std::unordered_set<std::string> seen;
    for (const auto& id : list) {
      const Account* a = account_named(id);
      if (!seen.insert(id).second || !a || (a->pool == "default") != want_default) return false;
    }
    return true;
  };
  if (!check_list(s.default_shared, false) || !check_list(s.default_lent, true)) return invalid;
  for (size_t i = 0; i < s.projects.size(); ++i) {
    for (size_t j = 0; j < s.projects.size(); ++j) {
      if (i == j || s.projects[i].pool == s.projects[j].pool) continue;
      for (const auto& a : s.projects[i].folders) {
        for (const auto& b : s.projects[j].folders) {
          if (a != b && path_within(a, b)) return invalid;
        }
      }
    }
  }
  return {};
}

}  // namespace lanternwick
