// Where sign-in secrets live. `CredentialStorage` is the one interface every secret goes through:
// read, write and delete a `Credential` by item name (a canonical lower-case UUID). This module
// holds the two implementations that run here, the file vault of the data folder
// (`VaultFileStorage`, folder "vault-files") and the process-memory storage
// (`MemoryCredentialStorage`), and the sign-in store choice of "vault.json". The native store is
// in keychain_storage.h.
// Thread-safety: one storage object serves the whole process; every operation may be called from
// any thread at any time (the file vault needs no lock, the memory storage takes its own).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/records/credential.h"
#include "base/guarded.h"
#include "base/result.h"

namespace lanternwick {

// What every storage answers when nothing is stored under a name: this text with this word, as
// `credential_unavailable()` makes it.
// Callers decide on the word and treat it as absence, not failure.
inline constexpr std::string_view kCredentialUnavailable = "Credential unavailable";
inline constexpr std::string_view kCredentialUnavailableCode = "credential_unavailable";
inline Error credential_unavailable() {
  return Error{std::string(kCredentialUnavailable), std::string(kCredentialUnavailableCode)};
}

class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  virtual Result<Credential> read_secret(const std::string& item) const = 0;
  virtual Status write_secret(const std::string& item, const Credential& credential) = 0;
  virtual Status delete_secret(const std::string& item) = 0;
};

// True when `name` is a UUID in its canonical rendering: 36 characters, lower-case hexadecimal,
// hyphens after the 8th, 12th, 16th and 20th digit.
bool is_credential_item_name(std::string_view name);

// The stored form of a credential: its compact JSON, at most 65536 bytes.
inline constexpr size_t kMaxStoredCredentialBytes = 65536;
Result<std::string> stored_credential_bytes(const Credential& credential);
// Exactly one credential JSON document, then only JSON whitespace.
Result<Credential> parse_stored_credential(std::string_view bytes);

// Secrets as private files of one folder, one file per item, written through the private file
// write (a complete temporary file renamed into place).
class VaultFileStorage : public CredentialStorage {
 public:
  explicit VaultFileStorage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<Credential> read_secret(const std::string& item) const override;
  Status write_secret(const std::string& item, const Credential& credential) override;
  Status delete_secret(const std::string& item) override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Secrets kept only in process memory under any name and of any size; nothing survives the
// process. A holder that failed while changing the map leaves it poisoned: every operation then
// answers "Vault unavailable".
class MemoryCredentialStorage : public CredentialStorage {
 public:
  Result<Credential> read_secret(const std::string& item) const override;
  Status write_secret(const std::string& item, const Credential& credential) override;
  Status delete_secret(const std::string& item) override;

 protected:
  // Open to a derived storage, which changes it only through its lock.
  Guarded<std::map<std::string, Credential>> items_;
};

enum class StoreKind { native, file };

// The choice recorded in "vault.json" of the data folder. No file (or a folder that cannot be
// looked into) is the native store; an unreadable or malformed file is an error.
Result<StoreKind> read_vault_choice(const std::filesystem::path& data_folder);

}  // namespace lanternwick
