#include "core/accounts/store_accounts.h"

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/rules/commit_checks.h"
#include "core/credentials/credential_rules.h"
#include "core/rules/group_table.h"
#include "base/identifiers.h"
#include "core/rules/organization_repairs.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "core/store/store_events.h"

namespace lanternwick {
namespace {

constexpr std::string_view kSeatStays =
    "This seat was delegated to this computer by another machine. It stays in the group it was delegated to and is "
    "used only here; only that machine calls it back.";

bool identities_comparable(const Account& stored, const NewAccount& incoming) {
  return stored.external_identity && stored.external_identity->account_id && incoming.external_identity &&
         incoming.external_identity->account_id;
}

bool identities_match(const ExternalIdentity& a, const ExternalIdentity& b) {
  return a.account_id && b.account_id && *a.account_id == *b.account_id && a.organization_id == b.organization_id;
}

Result<Credential> take_fetched_credential(const FetchedCredentials& fetched, const std::string& id) {
  auto it = fetched.find(id);
  if (it == fetched.end()) return Error{std::string(kCredentialStorageUnavailable)};
  if (!it->second.credential) return Error{it->second.failure};
  return *it->second.credential;
}

void fetch_credentials(AccountStore& store, const std::vector<std::string>& ids, FetchedCredentials& cache) {
  for (const auto& id : ids) {
    auto credential = timed_read(store.credentials(), id);
    if (credential.ok()) {
      cache[id] = FetchedCredential{*credential, {}};
    } else {
      cache[id] = FetchedCredential{std::nullopt, credential_storage_error(kCredentialStorageUnavailable,
                                                                           credential.message())};
    }
  }
}

template <class T>
void erase_value(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

Result<AccountRecordDecision> add_account_record(const NewAccount& incoming, const Snapshot& snapshot,
                                                 const FetchedCredentials& fetched, const Clock& clock) {
  auto same_place = [&](const Account& a) { return a.provider == incoming.provider && a.pool == incoming.pool; };
  AccountRecordDecision decision;
  std::optional<Account> found;
  if (incoming.update_existing && incoming.update_id) {
    const Account* target = find_account(snapshot, *incoming.update_id);
    if (!target || !same_place(*target)) return Error{"Account not found"};
    if (identities_comparable(*target, incoming) &&
        !identities_match(*target->external_identity, *incoming.external_identity)) {
      return Error{"Credential identity does not match account identity"};
    }
    if (!fetched.count(target->id)) {
      decision.needs_credentials.push_back(target->id);
      return decision;
    }
    found = *target;
  }
  const bool bound = found.has_value();
  for (const auto& a : snapshot.accounts) {
    if (bound) break;
    if (!same_place(a)) continue;
    bool excluded = incoming.update_existing && identities_comparable(a, incoming) &&
                    !identities_match(*a.external_identity, *incoming.external_identity);
    if (!excluded && !fetched.count(a.id)) decision.needs_credentials.push_back(a.id);
  }
  if (!decision.needs_credentials.empty()) return decision;

  for (const auto& a : snapshot.accounts) {
    if (bound) break;
    if (!same_place(a)) continue;
    bool comparable = identities_comparable(a, incoming);
    bool same = false;
    if (incoming.update_existing && comparable) {
      same = identities_match(*a.external_identity, *incoming.external_identity);
    } else if (comparable && identities_match(*a.external_identity, *incoming.external_identity)) {
      same = true;
    } else {
      auto stored = take_fetched_credential(fetched, a.id);
      if (!stored.ok()) {
        if (incoming.update_existing) return stored.error();
      } else {
        same = stored->access_token == incoming.credential.access_token;
      }
    }
    if (!same) continue;
    if (!incoming.update_existing) {
      return Error{incoming.delegated_seat ? std::string(kSeatStays) : "Account credential already exists in this pool"};
    }
    if (found) return Error{"Account identity is ambiguous in this pool"};
    found = a;
  }

  AccountSave save;
  if (found) {
    LW_ASSIGN_OR_RETURN(Credential previous, take_fetched_credential(fetched, found->id));
    Account updated = *found;
    updated.label = incoming.label;
    updated.kind = incoming.kind;
    updated.identity = incoming.credential.account_id;
    if (incoming.external_identity) updated.external_identity = incoming.external_identity;
    bool same_sign_in = previous.access_token == incoming.credential.access_token &&
                        previous.expires_at == incoming.credential.expires_at;
    if (!same_sign_in) {
      updated.usage.reset();
      updated.usage_health.reset();
    }
    save.account = std::move(updated);
    save.previous_credential = std::move(previous);
  } else {
    if (snapshot.accounts.size() > 255) return Error{"Account limit reached"};
    Account fresh;
    fresh.id = incoming.id;
    fresh.label = incoming.label;
    fresh.provider = incoming.provider;
    fresh.kind = incoming.kind;
    fresh.pool = incoming.pool;
    fresh.enabled = true;
    fresh.created_at = incoming.created_at;
    fresh.identity = incoming.credential.account_id;
    fresh.external_identity = incoming.external_identity;
    save.account = std::move(fresh);
  }

  save.snapshot = clone_snapshot(snapshot);
  if (Account* existing = find_account(save.snapshot, save.account.id)) *existing = save.account;
  else save.snapshot.accounts.push_back(save.account);
  push_event(save.snapshot, found ? "account_updated" : "account_added", save.account.id, "success", clock);
  if (!found) {
    if (const Project* g = find_group(save.snapshot, save.account.pool)) {
      auto organizations = g->organizations;
      assign_account_organizations(save.snapshot, save.account.id, save.account.pool, organizations, clock);
    }
  }
  LW_RETURN_IF_ERROR(check_policy_changes(save.snapshot));
  decision.saved = std::move(save);
  return decision;
}

Result<Account> save_account(AccountStore& store, const SaveAccountRequest& request) {
  const Error invalid{"Label, pool or identity is invalid"};
  if (!is_valid_label(request.label) || !is_group_id(request.pool)) return invalid;
  if (request.identity && !is_valid_external_identity(*request.identity)) return invalid;
  if (request.pool.rfind("machine_", 0) == 0) {
    return Error{"A machine group takes accounts only by a move to that machine."};
  }
  LW_RETURN_IF_ERROR(validate_account_credential(request.credential, request.provider, request.kind));
  const bool place = request.placement && request.provider == Provider::claude && request.kind == AccountKind::api_key;
  std::string pool = request.pool;
  if (place) {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    pool = pay_per_token_pool(guard.committed());
  }
  if (request.credential.account_id && request.identity && request.identity->account_id &&
      *request.credential.account_id != *request.identity->account_id) {
    return Error{"Credential identity does not match account identity"};
  }

  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  CredentialHandle& handle = store.credentials();
  NewAccount candidate;
  LW_ASSIGN_OR_RETURN(candidate.id, new_uuid_v4());
  candidate.label = trim_unicode_whitespace(request.label);
  candidate.pool = pool;
  candidate.credential = request.credential;
  candidate.external_identity = request.identity;
  candidate.created_at = store.clock().unix_now_secs();
  candidate.provider = request.provider;
  candidate.update_existing = request.reuse;
  candidate.update_id = request.account_id;
  candidate.kind = request.kind;
  candidate.delegated_seat = request.delegation.has_value();
  FetchedCredentials cache;

  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string account_id;
    std::optional<Credential> previous;
    std::vector<std::string> needs;
    {
      LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
      LW_ASSIGN_OR_RETURN(auto decision, add_account_record(candidate, guard.committed(), cache, store.clock()));
      if (decision.saved) {
        // A seat never takes over an account the store holds; refused before anything is written.
        if (request.delegation && decision.saved->account.id != candidate.id) return Error{std::string(kSeatStays)};
        account_id = decision.saved->account.id;
        previous = decision.saved->previous_credential;
      } else {
        needs = std::move(decision.needs_credentials);
      }
    }
    if (account_id.empty()) {
      fetch_credentials(store, needs, cache);
      continue;
    }

    Status written = store_credential(handle, account_id, request.credential);
    if (!written.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, written.message())};

    std::optional<StoreWriteGuard> guard;
    {
      auto locked = lock_store_writes(store);
      if (!locked.ok()) {
        LW_RETURN_IF_ERROR(restore_credential_item(handle, account_id, previous));
        return locked.error();
      }
      guard.emplace(std::move(locked).value());
    }
    auto again = add_account_record(candidate, guard->committed(), cache, store.clock());
    std::string pool_now = place ? pay_per_token_pool(guard->committed()) : pool;
    bool changed_meanwhile = !again.ok() || !again->saved || again->saved->account.id != account_id;
    if (!changed_meanwhile && place) {
      const Project* tokens = pay_per_token_group(again->saved->snapshot);
      changed_meanwhile = tokens ? tokens->pool != pool : find_group(again->saved->snapshot, pool) != nullptr;
    }
    if (changed_meanwhile) {
      guard.reset();
      LW_RETURN_IF_ERROR(restore_credential_item(handle, account_id, previous));
      if (!again.ok()) return again.error();
      if (!again->needs_credentials.empty()) fetch_credentials(store, again->needs_credentials, cache);
      pool = pool_now;
      candidate.pool = pool;
      continue;
    }

    Snapshot changed = std::move(again->saved->snapshot);
    if (request.delegation) {
      if (account_id != candidate.id) {
        guard.reset();
        LW_RETURN_IF_ERROR(restore_credential_item(handle, account_id, previous));
        return Error{std::string(kSeatStays)};
      }
      changed.delegated[account_id] = *request.delegation;
      push_event(changed, "delegation", account_id, "granted", store.clock());
    }
    if (place && !pay_per_token_group(changed)) {
      Project tokens;
      tokens.pool = pool;
      tokens.name = "Pay-per-token keys";
      tokens.created_at = store.clock().unix_now_secs();
      tokens.tokens = true;
      tokens.off = true;
      changed.projects.push_back(std::move(tokens));
      sort_groups(changed);
      push_event(changed, "project", std::nullopt, "created", store.clock());
    }
    Account saved = *find_account(changed, account_id);
    Status committed = commit_snapshot(*guard, std::move(changed));
    guard.reset();
    if (!committed.ok()) {
      LW_RETURN_IF_ERROR(restore_credential_item(handle, account_id, previous));
      return Error{kAccountMetadataUnsaved};
    }
    store.raise_change_counter();
    return saved;
  }
  return Error{"Account groups kept changing while the account was saved"};
}

Result<Account> save_account_sign_in(AccountStore& store, const Account& account, const Credential& sign_in,
                                     const std::optional<ExternalIdentity>& identity) {
  SaveAccountRequest request;
  request.label = account.label;
  request.provider = account.provider;
  request.kind = account.kind;
  request.pool = account.pool;
  request.credential = sign_in;
  request.identity = identity;
  request.reuse = true;
  request.account_id = account.id;
  request.placement = false;
  return save_account(store, request);
}

void prune_dangling_references(Snapshot& s) {
  std::vector<std::string> pools;
  for (const auto& g : s.projects) pools.push_back(g.pool);
  auto known_pool = [&](const std::string& pool) { return std::find(pools.begin(), pools.end(), pool) != pools.end(); };
  std::erase_if(s.subscriptions_only, [&](const std::string& pool) { return !known_pool(pool); });
  auto known_account = [&](const std::string& id) {
    return find_account(s, id) != nullptr ||
           std::any_of(s.kimi_accounts.begin(), s.kimi_accounts.end(), [&](const KimiAccount& k) { return k.id == id; });
  };
  for (auto& chain : s.chains) {
    std::erase_if(chain.executors, [&](const Executor& e) { return e.account_id && !known_account(*e.account_id); });
  }
  std::erase_if(s.chains, [&](const Chain& chain) -> bool {
    return chain.executors.empty() || (chain.scope.kind == ChainScope::Kind::project && !known_pool(chain.scope.name));
  });
}

namespace {

// The removal. An account a route still selects stays, whoever asks. `refuse_delegated` refuses a
// seat another machine delegated here and has not purged, judged under the same hold as the
// removal.
Status remove_account_with(AccountStore& store, const std::string& account_id, bool refuse_delegated) {
  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    const Snapshot& current = guard.committed();
    if (auto seat = current.delegated.find(account_id);
        refuse_delegated && seat != current.delegated.end() && !seat->second.purged_at) {
      return Error{
          "This seat was delegated to this computer by another machine. Ask that machine to call it back; it can be "
          "removed here 30 days after its lease ran out."};
    }
    if (std::any_of(current.routes.begin(), current.routes.end(),
                    [&](const auto& route) { return route.second == account_id; })) {
      return Error{"Select another account or disable this account before removing it"};
    }
    if (!find_account(current, account_id)) return Error{"Account not found"};

    // The secret goes first: a delete that fails leaves the record to name it, and a removal tried
    // again reaches it. A commit that fails after the delete leaves a record without a secret, which
    // the next removal finishes (an item already gone deletes as done).
    Status deleted = delete_credential_item(store.credentials(), account_id);
    if (!deleted.ok()) {
      return Error{credential_storage_error(std::string(kCredentialStorageUnavailable), deleted.message())};
    }

    Snapshot copy = clone_snapshot(current);
    std::erase_if(copy.accounts, [&](const Account& a) { return a.id == account_id; });
    std::erase_if(copy.rules, [&](const ProjectRule& r) { return r.account_id == account_id; });
    copy.memberships.erase(account_id);
    copy.also_organizations.erase(account_id);
    for (auto& g : copy.projects) erase_value(g.shared_accounts, account_id);
    erase_value(copy.default_shared, account_id);
    erase_value(copy.default_lent, account_id);
    copy.elsewhere.erase(account_id);
    copy.locations.erase(account_id);
    copy.assigned_to.erase(account_id);
    copy.returns_to.erase(account_id);
    copy.delegated.erase(account_id);
    copy.delegated_out.erase(account_id);
    prune_dangling_references(copy);
    push_event(copy, "account_removed", account_id, "success", store.clock());
    LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
    store.raise_change_counter();
  }
  return {};
}

}  // namespace

Status remove_account_record(AccountStore& store, const std::string& account_id) {
  return remove_account_with(store, account_id, /*refuse_delegated=*/false);
}

Status remove_account_guarded(AccountStore& store, const std::string& account_id) {
  return remove_account_with(store, account_id, /*refuse_delegated=*/true);
}

Result<Delegation> find_delegated_seat(const std::map<std::string, Delegation>& delegated,
                                       const std::string& account_id, const std::string& sender_key) {
  auto it = delegated.find(account_id);
  if (it == delegated.end() || it->second.sender_key != sender_key) {
    return Error{"This computer holds no seat with that id that the calling machine delegated."};
  }
  return it->second;
}

Status remove_account_checked(AccountStore& store, const std::string& account_id, const std::string& sender_key) {
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    LW_RETURN_IF_ERROR(find_delegated_seat(guard.committed().delegated, account_id, sender_key));
  }
  return remove_account_record(store, account_id);
}

}  // namespace lanternwick
