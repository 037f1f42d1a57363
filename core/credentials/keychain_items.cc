#include "core/credentials/keychain_items.h"

#include "base/utf8.h"
#include "platform/secret_service.h"

namespace lanternwick {
namespace {

using platform::SecretOutcome;

constexpr size_t kMaxNameBytes = 256;
constexpr std::string_view kExternalRefused =
    "Keychain is locked or does not let Lanternwick read this sign-in without asking. Unlock it and retry, or add "
    "the account with official sign-in.";
constexpr std::string_view kExternalUnavailable = "Keychain unavailable. Unlock it, then retry.";

Error error(std::string_view text) { return Error{std::string(text)}; }

bool is_security_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  auto code_points = decode_utf8(name);
  if (!code_points) return false;
  for (char32_t c : *code_points) {
    if (is_control_char(c)) return false;
  }
  return true;
}

double item_date(int64_t unix_secs) { return unix_secs > 0 ? static_cast<double>(unix_secs - kKeychainDateEpoch) : 0; }

// The item's whole secret, however large. No Secret Service at all is told apart by its word.
Result<std::optional<std::string>> read_item(std::string_view service, std::string_view account,
                                             std::string_view refused, std::string_view failed) {
  platform::SecretRead read = platform::secret_read(service, account);
  switch (read.outcome) {
    case SecretOutcome::done:
      return std::optional<std::string>(std::move(read.data));
    case SecretOutcome::absent:
      return std::optional<std::string>();
    case SecretOutcome::refused:
      return error(refused);
    case SecretOutcome::unavailable:
      return Error{std::string(failed), std::string(kNoSecretServiceCode)};
    default:
      return error(failed);
  }
}

}  // namespace

Status check_security_names(std::string_view service, std::string_view account) {
  if (!is_security_name(service) || !is_security_name(account)) return error(kKeychainUnavailable);
  return {};
}

Result<std::optional<std::string>> security_find_password(std::string_view service, std::string_view account) {
  LW_RETURN_IF_ERROR(check_security_names(service, account));
  LW_ASSIGN_OR_RETURN(std::optional<std::string> found,
                      read_item(service, account, kKeychainUnavailable, kKeychainUnavailable));
  if (found && found->size() > kMaxKeychainItemBytes) return error(kKeychainUnavailable);
  return found;
}

Result<std::optional<std::string>> security_find_oldest_password(std::string_view service, std::string_view account) {
  LW_RETURN_IF_ERROR(check_security_names(service, account));
  platform::SecretRead read = platform::secret_read_oldest(service, account);
  switch (read.outcome) {
    case SecretOutcome::done:
      if (read.data.size() > kMaxKeychainItemBytes) return error(kKeychainUnavailable);
      return std::optional<std::string>(std::move(read.data));
    case SecretOutcome::absent:
      return std::optional<std::string>();
    default:
      return error(kKeychainUnavailable);
  }
}

Result<bool> security_add_password(std::string_view service, std::string_view account, std::string_view data,
                                   bool update) {
  LW_RETURN_IF_ERROR(check_security_names(service, account));
  if (data.empty()) return error(kKeychainUnavailable);
  if (data.size() > kMaxKeychainItemBytes) return error(kKeychainItemTooLarge);
  SecretOutcome outcome = platform::secret_add(service, account, service, data);
  if (outcome == SecretOutcome::done) return false;
  if (outcome != SecretOutcome::exists) return error(kKeychainUnavailable);
  if (!update) return true;
  if (platform::secret_update(service, account, data) != SecretOutcome::done) return error(kKeychainUnavailable);
  return false;
}

Status security_delete_password(std::string_view service, std::string_view account) {
  LW_RETURN_IF_ERROR(check_security_names(service, account));
  const SecretOutcome outcome = platform::secret_delete(service, account);
  if (outcome == SecretOutcome::done || outcome == SecretOutcome::absent) return {};
  return error(kKeychainUnavailable);
}

KeychainLookup keychain_find_item(std::string_view service, std::string_view account) {
  const platform::SecretItemFacts facts = platform::secret_find(service, account);
  KeychainLookup lookup;
  switch (facts.outcome) {
    case SecretOutcome::done:
      lookup.outcome = KeychainLookup::Outcome::found;
      lookup.tool_may_read = true;
      lookup.created = item_date(facts.created);
      lookup.modified = item_date(facts.modified);
      break;
    case SecretOutcome::absent:
      lookup.outcome = KeychainLookup::Outcome::absent;
      break;
    case SecretOutcome::refused:
      lookup.outcome = KeychainLookup::Outcome::refused;
      break;
    case SecretOutcome::unavailable:
      lookup.outcome = KeychainLookup::Outcome::unavailable;
      lookup.no_secret_service = true;
      break;
    default:
      lookup.outcome = KeychainLookup::Outcome::unavailable;
      break;
  }
  return lookup;
}

Result<std::optional<std::string>> read_external_keychain_secret(std::string_view service, std::string_view account) {
  return read_item(service, account, kExternalRefused, kExternalUnavailable);
}

}  // namespace lanternwick
