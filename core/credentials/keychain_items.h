// Items of this computer's own secret store that are not our sign-ins: the backup key and the
// items that the agents' own tools keep. Find, add or update, and delete a generic item by its
// "service" and "account" attributes, and look at an item without reading its secret. Every call
// goes in process to the Secret Service layer under its 5-second deadline, and never unlocks a
// collection, so none of them shows a prompt. The data of an item passes only as the call's data:
// there is no command line, so its 4032-byte limit has no counterpart here; the 65536-byte limit
// of a secret holds for the items we write and read as ours, not for another program's.
// Thread-safety: any thread; the calls serialise themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

inline constexpr size_t kMaxKeychainItemBytes = 65536;
inline constexpr std::string_view kKeychainUnavailable = "Keychain unavailable. Unlock it and allow access, then retry.";
inline constexpr std::string_view kKeychainItemTooLarge =
    "The Keychain item is too large to write safely. Nothing was changed.";

// Service and account names: each 1 to 256 bytes of UTF-8 without control characters.
Status check_security_names(std::string_view service, std::string_view account);

// The item's secret, or none when there is no such item.
Result<std::optional<std::string>> security_find_password(std::string_view service, std::string_view account);

// The secret of the oldest item, when duplicates exist (every process picks the same one); none
// when there is no such item.
Result<std::optional<std::string>> security_find_oldest_password(std::string_view service, std::string_view account);

// Writes the item. Without `update` an existing item stays as it was and the answer is true
// ("existed"); with `update` its data is replaced (or the item created). False: no item existed.
Result<bool> security_add_password(std::string_view service, std::string_view account, std::string_view data,
                                   bool update);

// Deletes the item; a missing item is success.
Status security_delete_password(std::string_view service, std::string_view account);

// Seconds from the Unix epoch to 2001-01-01 00:00 UTC, the epoch of an item's dates.
inline constexpr int64_t kKeychainDateEpoch = 978'307'200;

// What `keychain_find_item` saw. `created` and `modified` count seconds since 2001-01-01 00:00 UTC
// (0 when the item has no such property).
struct KeychainLookup {
  enum class Outcome { absent, found, refused, unavailable };
  Outcome outcome = Outcome::unavailable;
  // Any process of the person's session may read an item of an unlocked collection.
  bool tool_may_read = false;
  double created = 0;
  double modified = 0;
  // With unavailable: this computer has no Secret Service at all (no session bus, or nothing
  // answers on it), so no program can have kept an item there.
  bool no_secret_service = false;
};

KeychainLookup keychain_find_item(std::string_view service, std::string_view account);

// The word of `read_external_keychain_secret`'s unavailable answer when this computer has no
// Secret Service at all.
inline constexpr std::string_view kNoSecretServiceCode = "no_secret_service";

// The secret of an item that another program wrote, found by its attributes alone; none when
// there is no such item.
Result<std::optional<std::string>> read_external_keychain_secret(std::string_view service, std::string_view account);

}  // namespace lanternwick
