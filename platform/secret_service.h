// This computer's own secret store: generic items of the freedesktop Secret Service on the
// session bus, found by their "service" and "account" attributes alone (an item that another
// program wrote is found as well as our own). Every call is synchronous, ends by its deadline
// (the call is cancelled, and counts as failed), and never unlocks a collection, so it never
// shows a prompt: an item of a locked collection is refused. Secrets pass only as data of the
// call: never in an argument list, a log line or an error text.
// Thread-safety: any thread. One process-wide lock serialises every call; each call opens its own
// connection to the service, so no state outlives a call but the session bus connection of the
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternwick::platform {

enum class SecretOutcome {
  done,         // read, added, updated, deleted, found
  absent,       // no item has these attributes
  exists,       // addition only: an item with these attributes is already there; nothing changed
  refused,      // the item's collection is locked
  unavailable,  // no session bus, or no Secret Service answers on it
  failed,       // any other failure, the deadline included
};

inline constexpr std::chrono::milliseconds kSecretCallDeadline{5000};

struct SecretRead {
  SecretOutcome outcome = SecretOutcome::failed;
  std::string data;  // the item's secret when `outcome` is done
};

// What an item shows without its secret. `created` and `modified` are the item's own properties,
// seconds since the Unix epoch (0 when the service has none).
struct SecretItemFacts {
  SecretOutcome outcome = SecretOutcome::failed;  // done: found in an unlocked collection
  int64_t created = 0;
  int64_t modified = 0;
};

// Reads the secret of the first item with these attributes.
SecretRead secret_read(std::string_view service, std::string_view account,
                       std::chrono::milliseconds deadline = kSecretCallDeadline);

// Reads the secret of the oldest item with these attributes (by its creation time, then by its
// object path), so every process picks the same one of several duplicates; a locked oldest item
// is refused.
SecretRead secret_read_oldest(std::string_view service, std::string_view account,
                              std::chrono::milliseconds deadline = kSecretCallDeadline);

// Creates an item in the default collection, labelled `label`.
SecretOutcome secret_add(std::string_view service, std::string_view account, std::string_view label,
                         std::string_view data, std::chrono::milliseconds deadline = kSecretCallDeadline);

// Replaces the secret of the existing item(s) with these attributes; absent when there is none.
SecretOutcome secret_update(std::string_view service, std::string_view account, std::string_view data,
                            std::chrono::milliseconds deadline = kSecretCallDeadline);

// Deletes every item with these attributes; absent when there was none.
SecretOutcome secret_delete(std::string_view service, std::string_view account,
                            std::chrono::milliseconds deadline = kSecretCallDeadline);

// Looks at the first item with these attributes without reading its secret.
SecretItemFacts secret_find(std::string_view service, std::string_view account,
                            std::chrono::milliseconds deadline = kSecretCallDeadline);

}  // namespace lanternwick::platform
