#include "core/accounts/account_edits.h"

#include <algorithm>
#include <set>

#include "core/accounts/account_credentials.h"
#include "core/rules/group_table.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

const Error kNotFound{"Account not found"};

constexpr char kCopyInPool[] = "This account is already saved in that pool. Remove the other copy first.";

// Whether another account holds the same sign-in as `account` and sits in `pool`.
bool copy_in_pool(const Snapshot& s, const Account& account, std::string_view pool) {
  return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& other) {
    return other.id != account.id && other.pool == pool && same_sign_in(other, account);
  });
}

bool matches_identity(const std::optional<ExternalIdentity>& stored, const ExternalIdentity& given) {
  return stored && stored->account_id && given.account_id && *stored->account_id == *given.account_id &&
         stored->organization_id == given.organization_id;
}

bool is_machine_group(std::string_view pool) { return pool.rfind("machine_", 0) == 0; }

void drop_routes_of(Snapshot& s, const std::string& account_id) {
  std::erase_if(s.routes, [&](const auto& route) { return route.second == account_id; });
}

// Removes the route of the account's provider in its old pool when it names the account.
void drop_route(Snapshot& s, const Account& a) {
  auto it = s.routes.find(route_key(a.provider, a.pool));
  if (it != s.routes.end() && it->second == a.id) s.routes.erase(it);
}

template <class F>
Status commit_change(AccountStore& store, F&& edit, bool raise_counter = true) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  LW_ASSIGN_OR_RETURN(bool changed, edit(copy));
  if (!changed) return {};
  LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
  if (raise_counter) store.raise_change_counter();
  return {};
}

}  // namespace

Status edit_account(AccountStore& store, const std::string& account_id, const std::optional<std::string>& label,
                    std::optional<bool> enabled) {
  if (!label && !enabled) return Error{"Give a new label, an enabled state, or both."};
  if (label && !is_valid_label(*label)) return Error{"Label is invalid"};
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    if (label) a->label = trim_unicode_whitespace(*label);
    if (enabled) a->enabled = *enabled;
    if (a->enabled) {
      s.elsewhere.erase(account_id);
      s.locations.erase(account_id);
      (void)return_from_machine_group(s, account_id, store.clock());
    } else {
      drop_routes_of(s, account_id);
    }
    push_event(s, "account_updated", account_id, "success", store.clock());
    return true;
  });
}

Status set_account_elsewhere(AccountStore& store, const std::string& account_id, bool elsewhere, int64_t now,
                             const std::optional<std::string>& location) {
  std::optional<std::string> trimmed;
  if (location) {
    trimmed = trim_unicode_whitespace(*location);
    if (!trimmed->empty() && !is_short_name(*trimmed)) {
      return Error{"Say where it works in at most 80 characters, on one line."};
    }
  }
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    a->enabled = !elsewhere;
    if (elsewhere) {
      s.elsewhere.emplace(account_id, now);
      drop_routes_of(s, account_id);
      s.assigned_to.erase(account_id);
      if (trimmed) {
        if (trimmed->empty()) s.locations.erase(account_id);
        else s.locations[account_id] = *trimmed;
      }
    } else {
      s.elsewhere.erase(account_id);
      s.locations.erase(account_id);
      (void)return_from_machine_group(s, account_id, store.clock());
      s.delegated_out.erase(account_id);
    }
    push_event(s, "account_updated", account_id, "success", store.clock());
    return true;
  });
}

Result<bool> set_account_identity(AccountStore& store, const std::string& account_id,
                                  const ExternalIdentity& identity) {
  if (!identity.account_id || !is_valid_external_identity(identity)) {
    return Error{"Label, pool or identity is invalid"};
  }
  bool stored = false;
  LW_RETURN_IF_ERROR(commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    if (a->kind != AccountKind::oauth || (a->external_identity && a->external_identity->account_id)) return false;
    for (const auto& other : s.accounts) {
      if (other.id != a->id && other.provider == a->provider && other.pool == a->pool &&
          matches_identity(other.external_identity, identity)) {
        return false;
      }
    }
    a->external_identity = identity;
    push_event(s, "account_updated", account_id, "success", store.clock());
    stored = true;
    return true;
  }));
  return stored;
}

Result<std::optional<Account>> find_account_by_identity(AccountStore& store, Provider provider,
                                                        const std::string& pool, const ExternalIdentity& identity) {
  if (!is_group_id(pool) || !is_valid_external_identity(identity)) return Error{"Pool or identity is invalid"};
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  std::optional<Account> found;
  for (const auto& a : guard.committed().accounts) {
    if (a.provider != provider || a.pool != pool || !matches_identity(a.external_identity, identity)) continue;
    if (found) return Error{"Account identity is ambiguous in this pool"};
    found = a;
  }
  return found;
}

Status move_account_to_home_pool(AccountStore& store, const std::string& account_id) {
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    std::string home = is_claude_api_key(*a) ? ensure_pay_per_token_group(s, store.clock()) : "default";
    a = find_account(s, account_id);
    if (a->pool == home) return false;
    if (is_machine_group(a->pool)) {
      return Error{"This account works on another machine. Call it back to use it in a group here."};
    }
    if (find_group(s, a->pool)) return Error{"This account is in a project. Take it out of the project instead."};
    if (copy_in_pool(s, *a, home)) return Error{kCopyInPool};
    drop_route(s, *a);
    a->pool = home;
    if (s.projects.size() >= 2) sort_groups(s);
    prune_group_sharing(s);
    refresh_snapshot_routes(s);
    push_event(s, "account_updated", account_id, "success", store.clock());
    return true;
  });
}

std::optional<std::string> return_from_machine_group(Snapshot& s, const std::string& account_id, const Clock& clock) {
  Account* a = find_account(s, account_id);
  if (!a || !is_machine_group(a->pool)) return std::nullopt;
  auto back = s.returns_to.find(account_id);
  std::string target = back != s.returns_to.end() ? back->second : "default";
  if (is_claude_api_key(*a)) {
    target = ensure_pay_per_token_group(s, clock);
    if (s.projects.size() >= 2) sort_groups(s);
    a = find_account(s, account_id);
  } else {
    if (target != "default" && !find_group(s, target)) target = "default";
    if (find_group(s, target) && copy_in_pool(s, *a, target)) target = "default";
  }
  a->pool = target;
  s.returns_to.erase(account_id);
  s.delegated_out.erase(account_id);
  push_event(s, "machine", account_id, "left", clock);
  return target;
}

Status set_account_return_pool(AccountStore& store, const std::string& account_id, const std::string& pool) {
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    const Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    if (!is_machine_group(a->pool)) return Error{"This account is in no machine group."};
    if (pool != "default" && !find_group(s, pool)) return Error{"Project not found."};
    auto held = s.returns_to.find(account_id);
    if (held != s.returns_to.end() && held->second == pool) return false;
    s.returns_to[account_id] = pool;
    return true;
  });
}

Status set_account_machine_group(AccountStore& store, const std::string& account_id, const std::string& pool) {
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a) return kNotFound;
    if (!is_machine_group(a->pool)) return Error{"This account is in no machine group."};
    if (pool != "default" && !find_group(s, pool)) return Error{"Project not found."};
    if (copy_in_pool(s, *a, pool)) return Error{kCopyInPool};
    a->pool = pool;
    if (Project* g = find_group(s, pool)) std::erase(g->shared_accounts, account_id);
    s.returns_to.erase(account_id);
    prune_group_sharing(s);
    push_event(s, "machine", account_id, "left", store.clock());
    return true;
  });
}

Status record_delegated_out(AccountStore& store, const std::string& account_id, const DelegatedOut& record) {
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    s.delegated_out[account_id] = record;
    return true;
  });
}

Result<bool> restore_account_pool(AccountStore& store, const std::string& account_id, const std::string& pool) {
  bool moved = false;
  LW_RETURN_IF_ERROR(commit_change(store, [&](Snapshot& s) -> Result<bool> {
    Account* a = find_account(s, account_id);
    if (!a || a->pool == pool) return false;
    const Project* tokens = pay_per_token_group(s);
    if (tokens && tokens->pool == pool) return false;
    if (copy_in_pool(s, *a, pool)) return false;
    drop_route(s, *a);
    a->pool = pool;
    if (Project* g = find_group(s, pool)) std::erase(g->shared_accounts, account_id);
    prune_group_sharing(s);
    refresh_snapshot_routes(s);
    push_event(s, "account_updated", account_id, "success", store.clock());
    moved = true;
    return true;
  }));
  return moved;
}

Status restore_group_shared_accounts(AccountStore& store, const std::string& pool,
                                     const std::vector<std::string>& account_ids) {
  return commit_change(store, [&](Snapshot& s) -> Result<bool> {
    const Project* tokens = pay_per_token_group(s);
    std::string tokens_pool = tokens ? tokens->pool : std::string();
    Project* g = find_group(s, pool);
    if (!g) return Error{"Project not found."};
    const Error nothing{"Nothing to restore."};
    if (!g->shared_accounts.empty() || account_ids.empty() || s.accounts.empty()) return nothing;
    bool appended = false;
    for (const auto& id : account_ids) {
      const Account* a = find_account(s, id);
      if (!a || a->pool == pool || (tokens && a->pool == tokens_pool)) continue;
      if (std::find(g->shared_accounts.begin(), g->shared_accounts.end(), id) != g->shared_accounts.end()) continue;
      g->shared_accounts.push_back(id);
      appended = true;
    }
    if (!appended) return nothing;
    return true;
  });
}

CheckRead read_credential_for_check(AccountStore& store, const std::string& account_id) {
  CheckRead read;
  read.generation = store.credentials().write_generation->load();
  auto credential = timed_read(store.credentials(), account_id);
  if (credential.ok()) read.credential = std::move(credential);
  else read.credential = Error{credential_storage_error(kCredentialStorageUnavailable, credential.message())};
  return read;
}

Status confirm_credential_unchanged(AccountStore& store, const std::string& account_id, const Credential& used,
                                    const CheckRead& read) {
  const Error changed{"Credential changed during usage check"};
  {
    // A table left half changed cannot tell whether a write of this credential is in progress.
    auto pending = store.credentials().pending_writes.lock();
    if (pending.poisoned() || pending->count(account_id) > 0) return changed;
  }
  CheckRead fresh;
  const CheckRead* current = &read;
  if (store.credentials().write_generation->load() != read.generation) {
    fresh = read_credential_for_check(store, account_id);
    current = &fresh;
  }
  if (!current->credential.ok()) return current->credential.error();
  if (current->credential->access_token != used.access_token || current->credential->expires_at != used.expires_at) {
    return changed;
  }
  return {};
}

Status record_usage_health(AccountStore& store, const std::string& account_id,
                           const std::optional<Credential>& used, const std::string& status, int64_t checked_at,
                           int64_t next_check_at) {
  const int64_t horizon = store.clock().unix_now_secs() + 60;
  if ((status != "failed" && status != "unavailable") || checked_at <= 0 || next_check_at < checked_at ||
      checked_at > horizon) {
    return Error{"Invalid usage health"};
  }
  std::optional<CheckRead> read;
  if (used) read = read_credential_for_check(store, account_id);
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  Snapshot copy = clone_snapshot(guard.committed());
  Account* a = find_account(copy, account_id);
  if (!a) return kNotFound;
  const Error older{"Usage health is older than the stored observation"};
  if (a->usage_health && a->usage_health->checked_at > checked_at && a->usage_health->checked_at <= horizon) return older;
  if (a->usage && a->usage->observed_at > checked_at && a->usage->observed_at <= horizon) return older;
  if (used) LW_RETURN_IF_ERROR(confirm_credential_unchanged(store, account_id, *used, *read));
  bool same_status = a->usage_health && a->usage_health->status == status;
  a->usage_health = UsageHealth{status, checked_at, next_check_at};
  if (same_status) return validate_snapshot(guard, std::move(copy));
  return commit_snapshot(guard, std::move(copy));
}

Result<std::vector<Account>> current_accounts_state(AccountStore& store, Provider provider,
                                                    const ExternalIdentity& identity) {
  LW_ASSIGN_OR_RETURN(Snapshot snapshot, snapshot_copy(store));
  std::vector<Account> kept;
  for (const Account& a : snapshot.accounts) {
    if (a.provider == provider) kept.push_back(a);
  }
  if (kept.empty()) return kept;
  std::set<std::string> pools;
  for (const Account& a : kept) pools.insert(a.pool);
  std::set<std::string> found;
  for (const std::string& pool : pools) {
    LW_ASSIGN_OR_RETURN(std::optional<Account> match, find_account_by_identity(store, provider, pool, identity));
    if (match) found.insert(match->id);
  }
  std::erase_if(kept, [&](const Account& a) { return !found.count(a.id); });
  std::stable_sort(kept.begin(), kept.end(), [](const Account& a, const Account& b) { return a.created_at < b.created_at; });
  return kept;
}

}  // namespace lanternwick
