// Every read and write of a stored credential goes through here, never to the storage directly:
// account ids and item names in, `Credential`s and messages for the person out. Writes and
// deletes are counted in the handle's table of writes in progress and raise its write
// generation, so a usage check can tell that the credential it used changed meanwhile; reads are
// timed for the handle's read observer.
// Thread-safety: any thread. None of these holds the store's write lock across a storage call,
// except `load_account_credential`, which reads while the account record cannot change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/account_store.h"
#include "core/records/credential.h"

namespace lanternwick {

inline constexpr std::string_view kCredentialStorageUnavailable = "Credential storage unavailable";

// The storage's text when it is one of the keychain's messages for the person, else `fallback`.
std::string credential_storage_error(std::string_view fallback, std::string_view storage_text);

// Writes the credential (without the agent tool's own secrets); the storage's text on failure.
Status store_credential(CredentialHandle& handle, const std::string& item, const Credential& credential);
// Deletes the item, counted like a write; the storage's text on failure.
Status delete_credential_item(CredentialHandle& handle, const std::string& item);
// Puts a previous credential back, or deletes the item when there was none.
Status restore_credential_item(CredentialHandle& handle, const std::string& item,
                               const std::optional<Credential>& previous);
Status delete_named_credential(AccountStore& store, const std::string& item);
// A timed read of the storage; failures keep the storage's own text.
Result<Credential> timed_read(const CredentialHandle& handle, const std::string& item);
// The item's secret text (its access token).
Result<std::string> read_credential(const CredentialHandle& handle, const std::string& item);
Result<bool> credential_exists(const CredentialHandle& handle, const std::string& item);
Result<Credential> read_account_credential(AccountStore& store, const std::string& account_id);
// The account's credential when it can be used now: enabled, valid for its kind, not expired.
Result<Credential> read_account_secret(AccountStore& store, const Account& account);
Result<Credential> load_account_credential(AccountStore& store, const std::string& account_id);
Result<std::string> write_service_credential(AccountStore& store, const std::optional<std::string>& item,
                                             std::string_view secret);

// The store's busy set: the accounts the agents' own tools on this computer are signed in to, as
// the monitor's last sign-in pass found them. Empty, and false, before a pass filled it or when a
// holder left it half changed.
std::vector<std::string> accounts_in_cli(const AccountStore& store);
bool is_account_in_cli(const AccountStore& store, const std::string& account_id);

}  // namespace lanternwick
