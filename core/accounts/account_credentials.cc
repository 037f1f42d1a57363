#include "core/accounts/account_credentials.h"

#include <array>

#include "core/credentials/credential_rules.h"
#include "core/credentials/keychain_storage.h"
#include "core/rules/group_table.h"
#include "base/identifiers.h"

namespace lanternwick {
namespace {

// The native store's messages for the person; every other storage text is worded by the caller.
constexpr std::array<std::string_view, 6> kKeychainMessages = {
    "The account could not be moved to shared storage and stays where it was. Retry, or restart Orvane "
    "Lanternwick.",
    "Part of this account is stored where only the Orvane Lanternwick app can remove it. Remove the account in the "
    "app.",
    "This account was saved by an earlier Lanternwick. Open the Orvane Lanternwick app once so it can move the "
    "account to shared storage, then retry.",
    "Keychain access was not allowed, so this account stays where an earlier Lanternwick saved it. Restart Orvane "
    "Lanternwick and choose Allow when macOS asks.",
    kKeyringLocked,
    kNoSecretService,
};

// Counts the item as being written for the duration of `operation`, then raises the generation.
template <class F>
Status counted_write(CredentialHandle& handle, const std::string& item, F&& operation) {
  handle.pending_writes.with([&](auto& pending) { ++pending[item]; });
  Status outcome = operation();
  handle.write_generation->fetch_add(1);
  handle.pending_writes.with([&](auto& pending) {
    auto it = pending.find(item);
    if (it != pending.end() && --it->second <= 0) pending.erase(it);
  });
  return outcome;
}

}  // namespace

std::string credential_storage_error(std::string_view fallback, std::string_view storage_text) {
  for (std::string_view message : kKeychainMessages) {
    if (message == storage_text) return std::string(storage_text);
  }
  return std::string(fallback);
}

Status store_credential(CredentialHandle& handle, const std::string& item, const Credential& credential) {
  const Credential stored = has_tool_secrets(credential) ? without_tool_secrets(credential) : credential;
  return counted_write(handle, item, [&] { return handle.storage->write_secret(item, stored); });
}

Status delete_credential_item(CredentialHandle& handle, const std::string& item) {
  return counted_write(handle, item, [&] { return handle.storage->delete_secret(item); });
}

Status restore_credential_item(CredentialHandle& handle, const std::string& item,
                               const std::optional<Credential>& previous) {
  Status outcome = previous ? store_credential(handle, item, *previous) : delete_credential_item(handle, item);
  if (!outcome.ok()) return Error{"Storage failure; credential cleanup requires recovery"};
  return {};
}

Status delete_named_credential(AccountStore& store, const std::string& item) {
  Status outcome = delete_credential_item(store.credentials(), item);
  if (!outcome.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, outcome.message())};
  return {};
}

Result<Credential> timed_read(const CredentialHandle& handle, const std::string& item) {
  auto start = std::chrono::steady_clock::now();
  auto credential = handle.storage->read_secret(item);
  handle.observe_read(std::chrono::steady_clock::now() - start);
  return credential;
}

Result<std::string> read_credential(const CredentialHandle& handle, const std::string& item) {
  auto credential = timed_read(handle, item);
  if (!credential.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, credential.message())};
  return std::move(credential->access_token);
}

Result<bool> credential_exists(const CredentialHandle& handle, const std::string& item) {
  auto credential = timed_read(handle, item);
  if (credential.ok()) return true;
  if (credential.code() == kCredentialUnavailableCode) return false;
  return Error{std::string(kCredentialStorageUnavailable)};
}

Result<Credential> read_account_credential(AccountStore& store, const std::string& account_id) {
  Provider provider;
  AccountKind kind;
  {
    LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
    const Account* account = find_account(*snapshot, account_id);
    if (account == nullptr) return Error{"Account not found"};
    provider = account->provider;
    kind = account->kind;
  }
  auto start = std::chrono::steady_clock::now();
  auto credential = timed_read(store.credentials(), account_id);
  store.note_credential_read(std::chrono::steady_clock::now() - start);
  if (!credential.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, credential.message())};
  LW_RETURN_IF_ERROR(validate_account_credential(*credential, provider, kind));
  return credential;
}

Result<Credential> read_account_secret(AccountStore& store, const Account& account) {
  if (!account.enabled) return Error{"Account is disabled"};
  auto credential = timed_read(store.credentials(), account.id);
  if (!credential.ok()) {
    return Error{credential_storage_error("Credential storage unavailable; reauthenticate this account",
                                          credential.message())};
  }
  LW_RETURN_IF_ERROR(validate_account_credential(*credential, account.provider, account.kind));
  if (credential->expires_at && store.clock().unix_now_secs() >= *credential->expires_at) {
    return Error{"Credential expired; reauthenticate this account"};
  }
  return credential;
}

Result<Credential> load_account_credential(AccountStore& store, const std::string& account_id) {
  LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
  const Account* account = find_account(guard.committed(), account_id);
  if (account == nullptr) return Error{"Account not found"};
  return read_account_secret(store, *account);
}

Result<std::string> write_service_credential(AccountStore& store, const std::optional<std::string>& item,
                                             std::string_view secret) {
  std::string name;
  if (item) {
    name = *item;
  } else {
    LW_ASSIGN_OR_RETURN(name, new_uuid_v4());
  }
  if (!is_credential_item_name(name) || secret.empty() || secret.size() > 4096) return Error{"Invalid secret"};
  Credential credential;
  credential.access_token = std::string(secret);
  Status outcome = store_credential(store.credentials(), name, credential);
  if (!outcome.ok()) return Error{credential_storage_error(kCredentialStorageUnavailable, outcome.message())};
  return name;
}

std::vector<std::string> accounts_in_cli(const AccountStore& store) {
  auto held = store.in_cli().lock();
  if (held.poisoned() || !*held) return {};
  return std::vector<std::string>((*held)->begin(), (*held)->end());
}

bool is_account_in_cli(const AccountStore& store, const std::string& account_id) {
  auto held = store.in_cli().lock();
  return !held.poisoned() && *held && (*held)->count(account_id) > 0;
}

}  // namespace lanternwick
