// The native sign-in store: `KeychainStorage` keeps each sign-in's `Credential` as an item of this
// computer's own secret store (the Secret Service of the person's session), with "service" and
// "account" attributes: the service of the build and the item name. It is the storage of every
// data folder whose "vault.json" chooses "native" or that has no choice.
//
// Decisions of the platform that stay behind this module:
// - the build kind is a build setting: a signed build uses the shared service, a development
//   build (tests) its own development service;
// - no call asks the Secret Service to unlock a locked collection, so the store never shows a
//   prompt: a locked item is answered at once with the text that asks the person to unlock the
//   keyring and retry;
// - any process of the person's session may read these items: the Secret Service has no list of
//   trusted programs, so no such list is kept, and items of earlier versions need no migration.
// Thread-safety: any thread; the Secret Service calls serialise themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/credentials/credential_storage.h"

namespace lanternwick {

inline constexpr std::string_view kSharedKeychainService = "ai.kestrelmoor.orvane-lanternwick.shared";
inline constexpr std::string_view kDevelopmentKeychainService = "ai.kestrelmoor.orvane-lanternwick.development";

// The answer of the native store when no session bus or no Secret Service answers: the window shows
// it as it comes. Nothing falls back to the file vault silently.
inline constexpr std::string_view kNoSecretService =
    "Linux credential storage is unavailable. Start a Secret Service keyring (GNOME Keyring, KWallet or KeePassXC) "
    "and unlock it, then retry.";
inline constexpr std::string_view kNativeStorageUnavailable = "Native credential storage unavailable";
// The answer of a read or delete of an item whose collection is locked, in either build.
inline constexpr std::string_view kKeyringLocked = "The Linux keyring is locked. Unlock it, then retry.";

class KeychainStorage : public CredentialStorage {
 public:
  explicit KeychainStorage(bool development) : development_(development) {}
  Result<Credential> read_secret(const std::string& item) const override;
  Status write_secret(const std::string& item, const Credential& credential) override;
  Status delete_secret(const std::string& item) override;

  // The service this storage reads, writes and deletes under.
  std::string_view own_service() const {
    return development_ ? kDevelopmentKeychainService : kSharedKeychainService;
  }

 private:
  const bool development_;
};

// True when this program was built as a development build (a setting of the build).
bool is_development_build();

// The storage of this build. It cannot fail: a missing Secret Service shows in each call.
std::shared_ptr<CredentialStorage> open_keychain_storage();

}  // namespace lanternwick
