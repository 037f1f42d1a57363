// Backup files of the store and the folder that holds them: the file names, the plain `Envelope`
// around the sealed payload (its JSON form, its additional authenticated data, sealing and
// opening), this data folder's backup identity "backup-id", the listing of a folder, the creation
// of a new file and the pruning of old ones. The key is backup_key.h; what a payload holds and
// how a backup is written or restored are backup_writer.h and backup_restore.h.
// Thread-safety: pure functions and file calls without state; any thread, blocking on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aead.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr std::string_view kBackupFormat = "orvane-lanternwick-backup";
inline constexpr uint32_t kBackupVersion = 1;
inline constexpr uint64_t kMaxBackupFileBytes = 33'554'432;
inline constexpr char kBackupIdFile[] = "backup-id";

// The plain outer record of a backup file. `nonce` and `data` are Base64 texts.
struct Envelope {
  std::string format;
  uint32_t version = 0;
  int64_t created_at = 0;
  uint64_t accounts = 0;
  uint64_t missing = 0;
  std::string store;
  std::string key;
  std::string nonce;
  std::string data;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// One backup as the listings report it.
struct BackupEntry {
  std::string file;
  int64_t created_at = 0;
  uint64_t accounts = 0;
  uint64_t missing = 0;
  bool own = false;       // made from this data folder (its "backup-id")
  bool openable = false;  // sealed with the key this computer holds
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// "lanternwick-backup-<created_at>-<32 lower-case hex digits of a fresh UUID>.json".
Result<std::string> backup_file_name(int64_t created_at, RandomSource& random = system_random());
// The prefix, decimal digits, optionally a hyphen and 32 hex digits of either case, ".json".
bool is_backup_file_name(std::string_view name);

// Two-space indented members in their fixed order, no line feed after the closing brace.
std::string write_envelope(const Envelope& envelope);
// Exactly the nine members, each once; `format` and `version` are not judged here.
Result<Envelope> parse_envelope(std::string_view text);
bool is_backup_envelope(const Envelope& envelope);

// "orvane-lanternwick-backup:v1:<created_at>:<store>:<accounts>:<missing>".
std::string backup_aad(int64_t created_at, std::string_view store, uint64_t accounts, uint64_t missing);

// The payload bytes of a backup's data (the ciphertext with its tag); none, without a reason,
// when it does not authenticate under the key, the nonce and `aad`. The writer's sealing is its
// counterpart.
std::optional<std::string> open_backup_data(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                            std::string_view data);

// Why a backup file could not be taken in.
enum class BackupReadFault { unreadable, not_backup };
struct BackupRead {
  std::optional<Envelope> envelope;
  BackupReadFault fault = BackupReadFault::unreadable;
};
// Reads `name` in `folder` as a private file under 32 MiB and requires a backup envelope.
BackupRead read_backup_file(const std::filesystem::path& folder, std::string_view name);

// The data folder's backup identity, made and written when "backup-id" is missing or not a
// canonical UUID; the private write's text when it cannot be written.
Result<std::string> backup_id(const std::filesystem::path& data_dir, RandomSource& random = system_random());

struct ListedBackup {
  std::string file;
  Envelope envelope;
};
// Every backup of the folder, newest first (equal times keep the folder's order); what cannot be
// read, a missing folder included, is left out.
std::vector<ListedBackup> list_backups(const std::filesystem::path& folder);

// Makes the folder private, reserves the name exclusively, then writes the bytes over it; on a
// failed write the reserved file is removed. The private file operations' texts on failure.
Status create_backup_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// Keeps the ten newest backups of `store_id` and its most complete one; deletes the rest of that
// store's backups and never touches another store's. Failures are ignored.
void prune_backups(const std::filesystem::path& folder, std::string_view store_id);

}  // namespace lanternwick
