#include "core/backups/backup_key.h"

#include "base/digest.h"
#include "base/text.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/keychain_items.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kKeyFileLimit = 128;

Error storage_error() { return Error{backup_message::kStorageUnavailable}; }

// Reads a stored text form and wipes it.
Result<std::optional<AeadKey>> key_from_text(std::string text) {
  std::optional<AeadKey> key = parse_backup_key_text(text);
  wipe_text(text);
  if (!key) return storage_error();
  return key;
}

// Holds "backup-key.lock" of the data folder while a key is looked for again and created.
class CreationLock {
 public:
  static Result<CreationLock> take(const std::filesystem::path& lock_file) {
    platform::OpenOptions options;
    options.access = platform::Access::read_write;
    options.create = true;
    options.follow_links = false;
    options.non_blocking = true;
    options.mode = 0600;
    auto fd = platform::open_file(lock_file.string(), options);
    if (!fd.ok()) return storage_error();
    auto status = platform::descriptor_status(fd->get());
    if (!status.ok() || !status->is_regular()) return storage_error();
    if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return storage_error();
    return CreationLock(std::move(*fd));
  }

 private:
  explicit CreationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace

std::string backup_key_text(const AeadKey& key) { return hex_lower(key.bytes()); }

std::optional<AeadKey> parse_backup_key_text(std::string_view text) {
  if (text.size() != 2 * kAeadKeyBytes) return std::nullopt;
  std::array<uint8_t, kAeadKeyBytes> bytes{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kAeadKeyBytes; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      wipe_bytes(bytes);
      return std::nullopt;
    }
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  AeadKey key(bytes);
  wipe_bytes(bytes);
  return key;
}

std::string backup_key_id(const AeadKey& key) {
  const std::string_view raw(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
  const Sha256Digest digest = sha256(raw);
  return hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

Result<std::optional<AeadKey>> KeychainBackupKey::read_key() {
  auto found = security_find_oldest_password(kBackupKeyService, kBackupKeyAccount);
  if (!found.ok()) return storage_error();
  if (!*found) return std::optional<AeadKey>();
  return key_from_text(std::move(**found));
}

Result<bool> KeychainBackupKey::create_key(const AeadKey& key) {
  LW_ASSIGN_OR_RETURN(CreationLock lock, CreationLock::take(lock_file_));
  // Under the lock, a key another process made meanwhile is found here.
  auto found = security_find_oldest_password(kBackupKeyService, kBackupKeyAccount);
  if (!found.ok()) return storage_error();
  if (*found) {
    wipe_text(**found);
    return false;
  }
  std::string text = backup_key_text(key);
  auto existed = security_add_password(kBackupKeyService, kBackupKeyAccount, text, /*update=*/false);
  wipe_text(text);
  if (!existed.ok()) return storage_error();
  return !*existed;
}

Result<std::optional<AeadKey>> FileBackupKey::read_key() {
  if (!platform::link_status(path_.string()).ok()) return std::optional<AeadKey>();
  auto text = open_capability_file(path_.string(), kKeyFileLimit);
  if (!text.ok()) return storage_error();
  return key_from_text(std::move(*text));
}

Result<bool> FileBackupKey::create_key(const AeadKey& key) {
  // The service's backup job is the only creator, one backup at a time, so nothing can come
  // between this look and the write.
  if (platform::link_status(path_.string()).ok()) return false;
  std::string text = backup_key_text(key);
  const Status written = write_private_file(path_.string(), text);
  wipe_text(text);
  if (!written.ok()) return storage_error();
  return true;
}

std::shared_ptr<BackupKeyStore> open_backup_key_store(const std::filesystem::path& data_dir) {
  auto choice = read_vault_choice(data_dir);
  if (choice.ok() && *choice == StoreKind::file) {
    return std::make_shared<FileBackupKey>(data_dir / "vault-files" / kBackupKeyFile);
  }
  return std::make_shared<KeychainBackupKey>(data_dir / kBackupKeyLockFile);
}

Result<BackupKey> obtain_backup_key(BackupKeyStore& holder, bool may_create, RandomSource& random) {
  LW_ASSIGN_OR_RETURN(std::optional<AeadKey> stored, holder.read_key());
  if (!stored) {
    if (!may_create) return Error{backup_message::kOtherKey};
    std::array<uint8_t, kAeadKeyBytes> bytes{};
    if (!random.fill(bytes)) return storage_error();
    AeadKey fresh(bytes);
    wipe_bytes(bytes);
    LW_ASSIGN_OR_RETURN(bool created, holder.create_key(fresh));
    if (created) {
      stored = fresh;
    } else {
      // Another creator came first: its key is the one.
      LW_ASSIGN_OR_RETURN(stored, holder.read_key());
      if (!stored) return storage_error();
    }
  }
  BackupKey out{*stored, backup_key_id(*stored)};
  return out;
}

}  // namespace lanternwick
