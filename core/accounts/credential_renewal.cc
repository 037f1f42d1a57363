#include "core/accounts/credential_renewal.h"

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/accounts/account_selection.h"
#include "core/credentials/credential_rules.h"
#include "core/rules/commit_checks.h"
#include "core/rules/event_history.h"
#include "core/rules/record_validators.h"

namespace lanternwick {
namespace {

constexpr std::string_view kAccountNotFound = "Account not found";
constexpr std::string_view kIdentityMismatch = "Credential identity does not match account identity";
constexpr std::string_view kChangedDuringRefresh = "Credential changed during refresh";
constexpr std::string_view kOnlyClaudeProfile = "Only a Claude sign-in has a Claude Code profile.";
constexpr std::string_view kProfileDiffers = "Stored Claude identity differs from its native profile.";
constexpr std::string_view kInvalidSignIn = "Label, pool or identity is invalid";
constexpr std::string_view kInvalidRotationTime = "Invalid rotation time";
constexpr std::string_view kMetadataNotSaved = "Account metadata could not be saved";

Error error(std::string_view text) { return Error{std::string(text)}; }

// A storage failure of these operations, worded for the person.
Error storage_error(const std::string& storage_text) {
  return Error{credential_storage_error(kCredentialStorageUnavailable, storage_text)};
}

const Account* find_account(const Snapshot& snapshot, const std::string& id) {
  auto it = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(), [&](const Account& a) { return a.id == id; });
  return it == snapshot.accounts.end() ? nullptr : &*it;
}

// A copy of the account's record, read under the store's write lock.
Result<Account> account_copy(AccountStore& store, const std::string& id) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Account* account = find_account(guard.committed(), id);
  if (!account) return error(kAccountNotFound);
  return *account;
}

const std::optional<std::string>& provider_account_of(const Account& account) {
  static const std::optional<std::string> none;
  return account.external_identity ? account.external_identity->account_id : none;
}

bool holds_refresh_token(const Result<Credential>& stored, const std::string& refresh_token) {
  return stored.ok() && stored->refresh_token && *stored->refresh_token == refresh_token;
}

Status check_sign_in_targets(const std::vector<SignInTarget>& targets, Provider provider,
                             const ExternalIdentity& identity, const Snapshot& snapshot) {
  for (const SignInTarget& target : targets) {
    const Account* account = find_account(snapshot, target.account_id);
    if (!account || account->provider != provider || account->kind != AccountKind::oauth) {
      return error(kAccountNotFound);
    }
    const std::optional<std::string>& held = provider_account_of(*account);
    if (!held || !identity.account_id || *held != *identity.account_id ||
        account->external_identity->organization_id != identity.organization_id) {
      return error(kIdentityMismatch);
    }
  }
  return {};
}

struct AppliedSignIn {
  Snapshot snapshot;
  std::vector<Account> accounts;
};

Result<AppliedSignIn> apply_headless_sign_in(const std::vector<SignInTarget>& targets,
                                             const std::vector<Credential>& previous, const Credential& credential,
                                             const ExternalIdentity& identity, Snapshot snapshot, const Clock& clock) {
  AppliedSignIn applied;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto it = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                           [&](const Account& a) { return a.id == targets[i].account_id; });
    if (it == snapshot.accounts.end()) return error(kAccountNotFound);
    if (targets[i].label) it->label = trim_unicode_whitespace(*targets[i].label);
    it->identity = credential.account_id;
    it->external_identity = identity;
    // Readings taken with the old tokens do not describe the new ones.
    if (credential.access_token != previous[i].access_token || credential.expires_at != previous[i].expires_at) {
      it->usage.reset();
      it->usage_health.reset();
    }
    applied.accounts.push_back(*it);
  }
  for (const Account& account : applied.accounts) push_event(snapshot, "account_updated", account.id, "success", clock);
  LW_RETURN_IF_ERROR(check_policy_changes(snapshot));
  applied.snapshot = std::move(snapshot);
  return applied;
}

// Puts each target's previous credential back, in order; the first failure stops and is the answer.
Status roll_back(AccountStore& store, const std::vector<SignInTarget>& targets, const std::vector<Credential>& previous,
                 size_t count) {
  for (size_t i = 0; i < count; ++i) {
    LW_RETURN_IF_ERROR(restore_credential_item(store.credentials(), targets[i].account_id, previous[i]));
  }
  return {};
}

}  // namespace

Result<PropagatedRenewal> propagate_renewed_credential(AccountStore& store, Provider provider,
                                                   const std::string& old_refresh_token, const Credential& renewed,
                                                   const std::optional<std::string>& provider_account_id) {
  std::vector<Account> candidates;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    for (const Account& account : guard.committed().accounts) {
      if (account.provider == provider && account.kind == AccountKind::oauth) candidates.push_back(account);
    }
  }
  PropagatedRenewal result;
  // Every replacement raises the change counter, also when a later account ends the operation.
  auto finish = [&](std::optional<Error> failure) -> Result<PropagatedRenewal> {
    if (!result.updated.empty()) store.raise_change_counter();
    if (failure) return *failure;
    return result;
  };
  for (const Account& account : candidates) {
    if (!holds_refresh_token(timed_read(store.credentials(), account.id), old_refresh_token)) continue;
    const std::optional<std::string>& held = provider_account_of(account);
    if (provider_account_id && (!held || *held != *provider_account_id)) {
      result.skipped.push_back(account.id);
      continue;
    }
    if (Status valid = validate_account_credential(renewed, provider, AccountKind::oauth); !valid.ok()) {
      return finish(valid.error());
    }
    if (renewed.account_id && held && *renewed.account_id != *held) return finish(error(kIdentityMismatch));

    auto credential_guard = lock_credential_writes(store);
    if (!credential_guard.ok()) return finish(credential_guard.error());
    bool exists = false;
    {
      auto guard = lock_store_writes(store);
      if (!guard.ok()) return finish(guard.error());
      exists = find_account(guard->committed(), account.id) != nullptr;
    }
    // Read again under the credential lock: only the holder of the old refresh token replaces it.
    if (!exists || !holds_refresh_token(timed_read(store.credentials(), account.id), old_refresh_token)) continue;
    if (!store_credential(store.credentials(), account.id, renewed).ok()) {
      return finish(error(kCredentialStorageUnavailable));
    }
    result.updated.push_back(account.id);
  }
  return finish(std::nullopt);
}

Result<std::vector<std::string>> update_account_credential(AccountStore& store, Provider provider,
                                                           const std::string& old_refresh_token,
                                                           const Credential& renewed) {
  LW_ASSIGN_OR_RETURN(auto result, propagate_renewed_credential(store, provider, old_refresh_token, renewed, std::nullopt));
  if (result.updated.empty()) return error(kChangedDuringRefresh);
  return std::move(result.updated);
}

Result<bool> learn_native_profile(AccountStore& store, const std::string& account_id,
                                  const json::Value& native_context) {
  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  LW_ASSIGN_OR_RETURN(Account account, account_copy(store, account_id));
  if (account.provider != Provider::claude || account.kind != AccountKind::oauth) return error(kOnlyClaudeProfile);
  const json::Value* profile = native_context.is_object() ? native_context.find("oauth_account") : nullptr;
  const json::Value* uuid = profile && profile->is_object() ? profile->find("accountUuid") : nullptr;
  const std::optional<std::string>& held = provider_account_of(account);
  if (!uuid || !uuid->is_string() || (held && *held != uuid->as_string())) return error(kProfileDiffers);

  auto stored = timed_read(store.credentials(), account_id);
  if (!stored.ok()) return storage_error(stored.message());
  if (stored->native_context) return false;
  Credential learned = std::move(*stored);
  learned.native_context = native_context;
  LW_RETURN_IF_ERROR(validate_account_credential(learned, Provider::claude, AccountKind::oauth));
  if (Status written = store_credential(store.credentials(), account_id, learned); !written.ok()) {
    return storage_error(written.message());
  }
  store.raise_change_counter();
  return true;
}

Result<bool> restore_account_credential(AccountStore& store, const std::string& account_id,
                                        const Credential& backup) {
  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  LW_ASSIGN_OR_RETURN(Account account, account_copy(store, account_id));
  auto stored = timed_read(store.credentials(), account_id);
  if (stored.ok() && validate_account_credential(*stored, account.provider, account.kind).ok()) return false;
  LW_RETURN_IF_ERROR(validate_account_credential(backup, account.provider, account.kind));
  if (Status written = store_credential(store.credentials(), account_id, backup); !written.ok()) {
    return storage_error(written.message());
  }
  store.raise_change_counter();
  return true;
}

Result<std::vector<Account>> save_headless_sign_in(AccountStore& store, Provider provider,
                                                   const std::vector<SignInTarget>& targets,
                                                   const Credential& credential, const ExternalIdentity& identity) {
  if (targets.empty()) return std::vector<Account>{};
  if (!is_valid_external_identity(identity)) return error(kInvalidSignIn);
  for (const SignInTarget& target : targets) {
    if (target.label && !is_valid_label(*target.label)) return error(kInvalidSignIn);
  }
  LW_RETURN_IF_ERROR(validate_account_credential(credential, provider, AccountKind::oauth));

  LW_ASSIGN_OR_RETURN(auto credential_guard, lock_credential_writes(store));
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    LW_RETURN_IF_ERROR(check_sign_in_targets(targets, provider, identity, guard.committed()));
  }
  std::vector<Credential> previous;
  for (const SignInTarget& target : targets) {
    auto stored = timed_read(store.credentials(), target.account_id);
    if (!stored.ok()) return storage_error(stored.message());
    previous.push_back(std::move(*stored));
  }
  {
    // A trial on a copy: a sign-in that the records refuse writes nothing.
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    LW_RETURN_IF_ERROR(
        apply_headless_sign_in(targets, previous, credential, identity, clone_snapshot(guard.committed()), store.clock()));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    Status written = store_credential(store.credentials(), targets[i].account_id, credential);
    if (written.ok()) continue;
    LW_RETURN_IF_ERROR(roll_back(store, targets, previous, i));
    return storage_error(written.message());
  }
  Result<std::vector<Account>> updated = error(kMetadataNotSaved);
  {
    auto guard = lock_store_writes(store);
    if (!guard.ok()) {
      updated = guard.error();
    } else {
      auto applied = apply_headless_sign_in(targets, previous, credential, identity,
                                            clone_snapshot(guard->committed()), store.clock());
      if (!applied.ok()) {
        updated = applied.error();
      } else if (commit_snapshot(*guard, std::move(applied->snapshot)).ok()) {
        updated = std::move(applied->accounts);
      }
    }
  }
  if (!updated.ok()) {
    LW_RETURN_IF_ERROR(roll_back(store, targets, previous, targets.size()));
    return updated.error();
  }
  store.raise_change_counter();
  return updated;
}

Status select_account_quietly(AccountStore& store, Provider provider, const std::string& pool,
                              const std::string& account_id, int64_t switch_moment) {
  if (switch_moment <= 0) return error(kInvalidRotationTime);
  LW_RETURN_IF_ERROR(select_pool_account(store, provider, pool, account_id, switch_moment, std::nullopt, false));
  return {};
}

}  // namespace lanternwick
