#include "runtime/service/backup_boot.h"

#include "core/backups/backup_key.h"
#include "core/backups/backup_restore.h"
#include "core/backups/backup_writer.h"
#include "core/log/event_log.h"
#include "platform/files.h"
#include "runtime/handlers/backup_handlers.h"

namespace lanternwick {

bool store_file_missing(const std::filesystem::path& data_dir) {
  return !platform::file_status((data_dir / "accounts.json").string()).ok();
}

void start_backups(RuntimeState& runtime, bool store_was_missing, const platform::EnvLookup& env) {
  const auto folder = default_backup_folder(runtime.data_dir(), env);
  if (!folder) return;
  auto holder = open_backup_key_store(runtime.data_dir());
  runtime.set_backup_folder(*folder);
  runtime.set_backup_job_handle(holder);
  if (!store_was_missing) return;
  auto store = read_store(*runtime.store());
  if (!store.ok() || !(*store)->accounts.empty()) return;

  // The newest openable backup with accounts; of equal times, the one listed last.
  std::optional<BackupEntry> chosen;
  for (const BackupEntry& entry : backup_status(*folder, runtime.data_dir(), *holder)) {
    if (!entry.openable || entry.accounts == 0) continue;
    if (!chosen || entry.created_at >= chosen->created_at) chosen = entry;
  }
  if (!chosen) return;
  auto restored = restore_backup_file(*runtime.store(), *folder, chosen->file, *holder);
  if (!restored.ok()) {
    log_event("backup_restored_at_start", {{"outcome", "failed"}});
    return;
  }
  log_event("backup_restored_at_start", {{"accounts", restored->added}});
  // Kept as the backups answer shows it: keys in ascending order.
  runtime.set_restored_at_start(json::Value::object({{"created_at", json::Value::signed_integer(chosen->created_at)},
                                                      {"file", json::Value::string(chosen->file)},
                                                      {"restored", restore_summary_json(*restored)}}));
}

}  // namespace lanternwick
