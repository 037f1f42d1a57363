#include "proxy/account_choice.h"

#include "core/accounts/account_credentials.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/store/store_events.h"
#include "core/usage/rotation.h"

namespace lanternwick {
namespace {

constexpr int kProtectionAttempts = 3;

bool listed(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace

const Account* selected_serving_record(const Snapshot& s, Provider provider, const std::string& group) {
  auto route = s.routes.find(route_key(provider, group));
  if (route == s.routes.end()) return nullptr;
  const Account* account = find_account(s, route->second);
  if (!account || account->provider != provider || !account_serves_group(s, *account, group)) return nullptr;
  if (account->kind == AccountKind::api_key && listed(s.subscriptions_only, group)) return nullptr;
  return account;
}

std::optional<AccountWithCredential> selected_serving_account(AccountStore& store, Provider provider,
                                                              const std::string& group) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return std::nullopt;
  const Account* account = selected_serving_record(**snapshot, provider, group);
  if (!account) return std::nullopt;
  Account copy = *account;
  auto credential = read_account_secret(store, copy);
  if (!credential.ok()) return std::nullopt;
  return AccountWithCredential{std::move(copy), std::move(*credential)};
}

bool group_gate_open(const Snapshot& snapshot, const std::string& group) {
  for (const auto& project : snapshot.projects) {
    if (project.pool == group) return !project.off && !project.tokens;
  }
  return true;
}

std::optional<AccountWithCredential> choose_pool_account(AccountStore& store, Provider provider,
                                                         const std::string& group, bool pool_credential,
                                                         bool chat_completions, int64_t now) {
  if (auto selected = selected_serving_account(store, provider, group)) return selected;
  if (!pool_credential) return std::nullopt;
  std::optional<AccountKind> hint;
  if (auto selected = selected_account(store, provider, group)) hint = selected->kind;
  auto picked = select_account_for_request(store, provider, group, chat_completions, hint, now);
  if (!picked.ok()) return std::nullopt;
  return std::move(*picked);
}

std::optional<bool> group_charges_tokens(const AccountStore& store, const std::string& group) {
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return std::nullopt;
  return group_charges_tokens(**snapshot, group);
}

bool group_charges_tokens(const Snapshot& snapshot, const std::string& group) {
  for (const auto& project : snapshot.projects) {
    if (project.pool == group) return project.tokens;
  }
  return false;
}

std::optional<AccountWithCredential> protected_account_for_group(
    AccountStore& store, Provider provider, const std::string& group, const std::string& picked_id,
    bool chat_completions, AccountKind picked_kind, int64_t now,
    const std::function<bool(const std::string& own_group)>& gate_allows) {
  const std::string key = route_key(provider, group);
  auto& routes = store.side().protected_routes;
  for (int attempt = 0; attempt < kProtectionAttempts; ++attempt) {
    std::optional<std::string> entry;
    {
      auto lock = routes.lock();
      if (lock.poisoned()) return std::nullopt;
      if (auto it = lock->find(key); it != lock->end()) entry = it->second.account_id;
    }

    std::optional<AccountWithCredential> kept;
    if (entry) {
      std::optional<Account> candidate;
      if (auto snapshot = read_store(store); snapshot.ok()) {
        const Snapshot& s = **snapshot;
        const Account* a = find_account(s, *entry);
        if (a && a->provider == provider && a->enabled && account_serves_group_checked(s, *a, group) &&
            s.assigned_to.count(a->id) == 0 && s.elsewhere.count(a->id) == 0) {
          candidate = *a;
        }
      }
      if (candidate && candidate->kind == picked_kind &&
          (!chat_completions || (candidate->kind == AccountKind::api_key && picked_kind == AccountKind::api_key)) &&
          (candidate->pool == group || gate_allows(candidate->pool)) &&
          (!candidate->usage || effective_used_percent(*candidate, now) < 100)) {
        if (auto credential = read_account_secret(store, *candidate); credential.ok()) {
          kept = AccountWithCredential{std::move(*candidate), std::move(*credential)};
        }
      }
    }

    std::optional<std::string> event_detail;
    if (entry && !kept) {
      const bool limited = store.side().limited_accounts.read([&](const auto& set) { return set.count(*entry) > 0; });
      event_detail = limited ? "protected_on_limit" : "protected_moved";
    }

    {
      auto lock = routes.lock();
      if (lock.poisoned()) return std::nullopt;
      auto it = lock->find(key);
      std::optional<std::string> now_entry;
      if (it != lock->end()) now_entry = it->second.account_id;
      if (now_entry != entry) continue;  // another request moved the protection meanwhile
      (*lock)[key] = ProtectedRoute{kept ? kept->account.id : picked_id, now};
    }
    if (kept) return kept;
    if (event_detail) (void)append_store_event(store, "rotation", picked_id, *event_detail);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lanternwick
