// Writing a backup of the store and listing the backups of a folder. The writer reads the
// published store once, reads every account's sign-in and every agent key's secret, leaves out
// the seats other machines delegated here, seals the payload under the backup key and puts it in
// a new file of the backup folder, then prunes this data folder's older backups. It never
// changes the store; the only other files it may create are "backup-id" and the backup key.
// The payload and every buffer that held it in the clear are wiped once sealed.
// Thread-safety: any thread, blocking; the runtime's backup job runs one write at a time.
// `backup_status` may run beside a write: it only reads the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/identifiers.h"
#include "base/result.h"
#include "core/backups/backup_file.h"
#include "core/backups/backup_key.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The settings files of the data folder a backup carries, with the most bytes carried of each.
struct SettingsFileLimit {
  const char* name;
  uint64_t limit;
};
inline constexpr SettingsFileLimit kBackupSettingsFiles[] = {
    {"login-item", 4096},  {"auto-update", 4096}, {"agents-settings.json", 4096},
    {"spend.json", 131072}, {"shell-hook", 4096},
};
std::optional<uint64_t> settings_file_limit(std::string_view name);

// Nothing when no account has a readable sign-in (no file, no "backup-id", no key); else the new
// backup, `own` and `openable`.
Result<std::optional<BackupEntry>> write_backup(AccountStore& store, const std::filesystem::path& folder,
                                                BackupKeyStore& holder, int64_t created_at,
                                                RandomSource& random = system_random());

// The folder's backups, newest first, marked against this data folder's "backup-id" (made when
// missing) and the key the holder has; never fails.
std::vector<BackupEntry> backup_status(const std::filesystem::path& folder, const std::filesystem::path& data_dir,
                                       BackupKeyStore& holder);

}  // namespace lanternwick
