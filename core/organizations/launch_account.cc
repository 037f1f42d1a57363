#include "core/organizations/launch_account.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/log/event_log.h"
#include "core/organizations/folder_rules.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

namespace msg = launch_account_message;

// Lower is better; a load that is not a number ranks above every number.
double load_of(const Account& a) {
  if (!a.usage) return 100;
  double load = a.usage->used_percent;
  if (!a.usage->windows.empty()) {
    bool any = false;
    for (const auto& w : a.usage->windows) {
      if (w.name.rfind("feature_", 0) == 0) continue;
      // std::max would pass over a not-a-number after a number, so it is checked on its own.
      if (w.used_percent != w.used_percent) return std::numeric_limits<double>::infinity();
      load = any ? std::max(load, w.used_percent) : w.used_percent;
      any = true;
    }
    if (!any) load = 100;
  }
  return load != load ? std::numeric_limits<double>::infinity() : load;
}

bool is_free(const Snapshot& s, const Account& a) { return !s.assigned_to.contains(a.id) && !s.elsewhere.contains(a.id); }

template <class Pred>
std::optional<std::string> least_loaded(const Snapshot& s, Pred&& eligible) {
  const Account* best = nullptr;
  for (const auto& a : s.accounts) {
    if (!eligible(a)) continue;
    if (!best || load_of(a) < load_of(*best) || (load_of(a) == load_of(*best) && a.id < best->id)) best = &a;
  }
  if (!best) return std::nullopt;
  return best->id;
}

Result<std::string> either(std::optional<std::string> id, const char* message) {
  if (id) return *id;
  return Error{message};
}

}  // namespace

std::optional<std::string> pool_own_account(const Snapshot& s, Provider provider, std::string_view pool) {
  auto route = s.routes.find(std::string(provider_name(provider)) + ":" + std::string(pool));
  if (route != s.routes.end()) {
    const Account* a = find_account(s, route->second);
    if (a && a->enabled && a->provider == provider) return a->id;
  }
  return least_loaded(s, [&](const Account& a) {
    return a.enabled && a.provider == provider && account_serves_group(s, a, pool) && is_free(s, a);
  });
}

bool may_lend_to_pool(const Snapshot& s, Provider provider, std::string_view pool, const Account& a) {
  if (!a.enabled || a.provider != provider) return false;
  if (a.pool == pool || a.pool.rfind("machine_", 0) == 0) return false;
  if (const Project* own = find_group(s, a.pool); own && own->off) return false;
  if (!is_free(s, a) || group_refuses_account(s, pool, a)) return false;
  const auto organizations = account_organizations(s, a);
  if (const Project* target = find_group(s, pool)) return organizations_overlap(target->organizations, organizations);
  return !organizations.primary.has_value();
}

std::optional<std::string> borrow_account_for_pool(const Snapshot& s, Provider provider, std::string_view pool) {
  return least_loaded(s, [&](const Account& a) { return may_lend_to_pool(s, provider, pool, a); });
}

Result<std::string> choose_launch_account(const AccountStore& store, Provider provider, std::string_view folder,
                                          int64_t now) {
  LW_ASSIGN_OR_RETURN(const Snapshot s, snapshot_copy(store));
  if (const Project* g = resolve_group_for_folder(s, folder)) {
    const bool has_own = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) {
      return a.enabled && a.provider == provider && account_serves_group(s, a, g->pool);
    });
    if (has_own) return either(pool_own_account(s, provider, g->pool), msg::kSelectGroupAccount);
    if (!g->organizations.empty() || g->pool == "default") {
      return either(borrow_account_for_pool(s, provider, g->pool), msg::kSelectGroupAccount);
    }
    auto chosen = pool_own_account(s, provider, "default");
    if (!chosen) chosen = borrow_account_for_pool(s, provider, g->pool);
    return either(chosen, msg::kSelectAccount);
  }
  for (const auto& rule : applicable_folder_rules(s, folder, now)) {
    if (rule.provider == provider && !rule.account_id.empty() && !s.assigned_to.contains(rule.account_id)) {
      return rule.account_id;
    }
  }
  auto chosen = pool_own_account(s, provider, "default");
  if (!chosen) chosen = borrow_account_for_pool(s, provider, "default");
  return either(chosen, msg::kSelectAccount);
}

void manage_delegated_launch(const AccountStore& store, std::string_view account_id, std::string& mode,
                             bool headless, bool has_holder) {
  if (has_holder || !headless || mode != "isolated") return;
  auto s = snapshot_copy(store);
  if (!s.ok() || !s->delegated.contains(std::string(account_id))) return;
  const Account* a = find_account(*s, account_id);
  if (!a || a->provider == Provider::codex) return;
  log_event("launch_delegated_managed");
  mode = "managed";
}

}  // namespace lanternwick
