// The backup key: one random 256-bit key per computer (and sign-in store choice) that seals every
// backup, kept where the sign-ins are kept: an item of this computer's secret store (service
// "ai.kestrelmoor.orvane-lanternwick.backup-key", account "v1"), or, with the file vault, the
// file "backup-key" of the vault folder. Both hold its text form, 64 lower-case hex digits. A
// backup names its key only by the key id, the first 8 bytes of the key's SHA-256 in hex.
//
// Creation is once per computer. The service's backup job is the only creator, one backup at a
// time. The file form looks for "backup-key" and writes it as a private file when it is missing.
// The secret store form takes the lock file "backup-key.lock" of the data folder and looks again
// before creating, since the Secret Service's add does not refuse an existing item; it keeps
// duplicates, so should any exist, every reader uses the oldest and no further one is made.
// Nothing here ever replaces or deletes a stored key: a damaged one keeps failing until it is
// removed by hand.
// Thread-safety: any thread; the holders keep no state but their paths. Every call blocks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/aead.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

namespace backup_message {
inline constexpr char kStorageUnavailable[] = "Backup storage unavailable. Check the backup folder and Keychain access.";
inline constexpr char kOtherKey[] = "This backup was made with another key and cannot be opened on this machine.";
}  // namespace backup_message

inline constexpr char kBackupKeyService[] = "ai.kestrelmoor.orvane-lanternwick.backup-key";
inline constexpr char kBackupKeyAccount[] = "v1";
inline constexpr char kBackupKeyFile[] = "backup-key";
inline constexpr char kBackupKeyLockFile[] = "backup-key.lock";

class BackupKeyStore {
 public:
  virtual ~BackupKeyStore() = default;
  // The stored key, none when nothing is stored, or the storage message.
  virtual Result<std::optional<AeadKey>> read_key() = 0;
  // True: stored. False: a key was there already and nothing was written. Or the storage message.
  virtual Result<bool> create_key(const AeadKey& key) = 0;
};

// The secret store form; creation is serialised through `lock_file`.
class KeychainBackupKey : public BackupKeyStore {
 public:
  explicit KeychainBackupKey(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}
  Result<std::optional<AeadKey>> read_key() override;
  Result<bool> create_key(const AeadKey& key) override;

 private:
  std::filesystem::path lock_file_;
};

// The file form: `path` is "vault-files/backup-key" of the data folder.
class FileBackupKey : public BackupKeyStore {
 public:
  explicit FileBackupKey(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<AeadKey>> read_key() override;
  Result<bool> create_key(const AeadKey& key) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file form when "vault.json" chooses the file vault; the secret store otherwise (an
// unreadable "vault.json" included).
std::shared_ptr<BackupKeyStore> open_backup_key_store(const std::filesystem::path& data_dir);

std::string backup_key_text(const AeadKey& key);
// Exactly 64 hex digits of either case; anything else is a damaged key.
std::optional<AeadKey> parse_backup_key_text(std::string_view text);
std::string backup_key_id(const AeadKey& key);

struct BackupKey {
  AeadKey key;
  std::string id;
};

// The key for sealing or opening. Without a stored key: a new one when `may_create`, else the
// other-key message. A creator that loses the race uses the winner's key.
Result<BackupKey> obtain_backup_key(BackupKeyStore& holder, bool may_create, RandomSource& random = system_random());

}  // namespace lanternwick
