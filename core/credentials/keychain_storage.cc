#include "core/credentials/keychain_storage.h"

#include "platform/secret_service.h"

namespace lanternwick {
namespace {

using platform::SecretOutcome;

constexpr std::string_view kInvalidIdentifier = "Invalid credential identifier";
constexpr std::string_view kStoredInvalid = "Stored credential is invalid";

Error error(std::string_view text) { return Error{std::string(text)}; }

// Failures of the store that are not the item's own: no service, or the call failed.
Error store_failure(SecretOutcome outcome) {
  return error(outcome == SecretOutcome::unavailable ? kNoSecretService : kNativeStorageUnavailable);
}

}  // namespace

Result<Credential> KeychainStorage::read_secret(const std::string& item) const {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  platform::SecretRead read = platform::secret_read(own_service(), item);
  switch (read.outcome) {
    case SecretOutcome::done:
      if (read.data.size() > kMaxStoredCredentialBytes) return error(kStoredInvalid);
      return parse_stored_credential(read.data);
    case SecretOutcome::absent:
      return credential_unavailable();
    case SecretOutcome::refused:
      return error(kKeyringLocked);
    default:
      return store_failure(read.outcome);
  }
}

Status KeychainStorage::write_secret(const std::string& item, const Credential& credential) {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  LW_ASSIGN_OR_RETURN(auto bytes, stored_credential_bytes(credential));
  // The item's label is its service, as for every item of ours.
  SecretOutcome outcome = platform::secret_add(own_service(), item, own_service(), bytes);
  if (outcome == SecretOutcome::exists) outcome = platform::secret_update(own_service(), item, bytes);
  if (outcome == SecretOutcome::done) return {};
  return store_failure(outcome);
}

Status KeychainStorage::delete_secret(const std::string& item) {
  if (!is_credential_item_name(item)) return error(kInvalidIdentifier);
  const SecretOutcome outcome = platform::secret_delete(own_service(), item);
  switch (outcome) {
    case SecretOutcome::done:
    case SecretOutcome::absent:
      return {};
    case SecretOutcome::refused:
      return error(kKeyringLocked);
    default:
      return store_failure(outcome);
  }
}

bool is_development_build() {
#ifdef LANTERNWICK_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

std::shared_ptr<CredentialStorage> open_keychain_storage() {
  return std::make_shared<KeychainStorage>(is_development_build());
}

}  // namespace lanternwick
