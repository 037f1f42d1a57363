// The backups of the running service: where they go (only the default data folder has a backup
// folder), the automatic backup job that writes them (one at a time, when due or when asked),
// and the answers of the operations `backups`, `backup_now` and `restore_backup`.
// Thread-safety: any thread, blocking (callers run these on the blocking side). The job keeps its
// record in the runtime state and holds that record's lock only to decide and to note the
// outcome, never while the writer runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/backups/backup_file.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace backup_message {
inline constexpr char kWrittenByService[] = "Backups are written by the desktop app or lanternwick serve.";
inline constexpr char kDefaultFolderOnly[] = "Backups belong to the default data folder; this data folder has none.";
inline constexpr char kStateUnavailable[] = "Backup state unavailable.";
inline constexpr char kMissingSuffix[] = " of the accounts could not be read and are missing from the latest backup.";
}  // namespace backup_message

// The backup folder when `data_dir` is the default data folder; none otherwise.
std::optional<std::filesystem::path> default_backup_folder(const std::filesystem::path& data_dir,
                                                           const platform::EnvLookup& env = platform::process_env);

// Writes a backup when one is due at `now` (a change since the last success and at least 60
// seconds since the last attempt, or a day without change; a clock set back counts as due), or
// at once when `forced`. Nothing when none was due, one is running already, or (unforced) the
// service has no backups; the written backup (none when no sign-in could be read); or the
// writer's failure, which is kept for the `backups` answer.
Result<std::optional<BackupEntry>> run_automatic_backup(RuntimeState& runtime, int64_t now, bool forced);

// `runtime` is null without the running service.
json::Value backups_answer(RuntimeState* runtime, const std::filesystem::path& data_dir);
Result<json::Value> run_backup_now(RuntimeState* runtime, int64_t now);
Result<json::Value> run_restore_backup(RuntimeState* runtime, AccountStore& store,
                                       const std::filesystem::path& data_dir, const std::string& file);

}  // namespace lanternwick
