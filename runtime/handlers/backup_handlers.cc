#include "runtime/handlers/backup_handlers.h"

#include "base/utf8.h"
#include "core/backups/backup_key.h"
#include "core/backups/backup_restore.h"
#include "core/backups/backup_writer.h"
#include "core/files/data_folder.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/operations/reply_records.h"

namespace lanternwick {
namespace {

constexpr int64_t kChangedAfter = 59;
constexpr int64_t kUnchangedAfter = 86'400;

std::optional<std::filesystem::path> folder_for(RuntimeState* runtime, const std::filesystem::path& data_dir) {
  if (runtime) {
    if (auto folder = runtime->backup_folder()) return folder;
  }
  return default_backup_folder(data_dir);
}

std::shared_ptr<BackupKeyStore> holder_for(RuntimeState* runtime, const std::filesystem::path& data_dir) {
  if (runtime) {
    if (auto holder = runtime->backup_job_handle()) return holder;
  }
  return open_backup_key_store(data_dir);
}

}  // namespace

std::optional<std::filesystem::path> default_backup_folder(const std::filesystem::path& data_dir,
                                                           const platform::EnvLookup& env) {
  // A link to the default data folder is another folder, with no backups.
  if (!names_default_data_dir(data_dir.string(), env)) return std::nullopt;
  return platform::backup_folder(env);
}

Result<std::optional<BackupEntry>> run_automatic_backup(RuntimeState& runtime, int64_t now, bool forced) {
  auto holder = runtime.backup_job_handle();
  auto folder = runtime.backup_folder();
  if (!holder || !folder) {
    if (forced) return Error{backup_message::kWrittenByService};
    return std::optional<BackupEntry>();
  }
  const uint64_t revision = runtime.store()->change_counter();
  auto start = runtime.with_backup_state([&](BackupState& state) {
    const int64_t since = now - state.last_attempt;
    const bool clock_back = now < state.last_attempt;
    bool due = forced;
    if (!due && state.has_last && revision == state.last_revision) due = since >= kUnchangedAfter || clock_back;
    if (!due && !(state.has_last && revision == state.last_revision)) due = since > kChangedAfter || clock_back;
    if (!due || state.running) return false;
    state.running = true;
    return true;
  });
  if (!start) return Error{backup_message::kStateUnavailable};
  if (!*start) return std::optional<BackupEntry>();

  auto written = write_backup(*runtime.store(), *folder, *holder, now);
  auto noted = runtime.with_backup_state([&](BackupState& state) {
    state.running = false;
    state.last_attempt = now;
    if (!written.ok()) {
      state.last_message = written.message();
      return 0;
    }
    state.has_last = true;
    state.last_revision = revision;
    state.last_message.reset();
    if (*written) {
      state.last_written_at = now;
      if ((*written)->missing > 0) {
        state.last_message = std::to_string((*written)->missing) + backup_message::kMissingSuffix;
      }
    }
    return 0;
  });
  if (!noted) return Error{backup_message::kStateUnavailable};
  return written;
}

json::Value backups_answer(RuntimeState* runtime, const std::filesystem::path& data_dir) {
  const auto folder = folder_for(runtime, data_dir);
  const bool enabled = runtime && runtime->backup_folder() && runtime->backup_job_handle();
  std::vector<BackupEntry> entries;
  if (folder) entries = backup_status(*folder, data_dir, *holder_for(runtime, data_dir));
  BackupState state;
  if (runtime) state = runtime->last_backup_write();
  std::optional<json::Value> restored;
  if (runtime) restored = runtime->restored_at_start();
  return json::Value::object({
      {"backups", backup_entries_json(entries)},
      // A folder whose name is not valid text is shown with its bad bytes replaced.
      {"directory", folder ? json::Value::string(utf8_lossy(folder->string())) : json::Value()},
      {"enabled", json::Value::boolean(enabled)},
      {"last_error", state.last_message ? json::Value::string(*state.last_message) : json::Value()},
      {"last_written_at", state.last_written_at > 0 ? json::Value::signed_integer(state.last_written_at) : json::Value()},
      {"restored_at_start", restored ? *restored : json::Value()},
  });
}

Result<json::Value> run_backup_now(RuntimeState* runtime, int64_t now) {
  if (!runtime) return Error{backup_message::kWrittenByService};
  LW_ASSIGN_OR_RETURN(std::optional<BackupEntry> written, run_automatic_backup(*runtime, now, /*forced=*/true));
  return written ? backup_entry_answer(*written) : json::Value();
}

Result<json::Value> run_restore_backup(RuntimeState* runtime, AccountStore& store,
                                       const std::filesystem::path& data_dir, const std::string& file) {
  const auto folder = folder_for(runtime, data_dir);
  if (!folder) return Error{backup_message::kDefaultFolderOnly};
  LW_ASSIGN_OR_RETURN(RestoreSummary summary, restore_backup_file(store, *folder, file, *holder_for(runtime, data_dir)));
  if (runtime) {
    // The service learns that the store changed (so its backup job counts the restore as a change)
    // and drops the kept current_accounts answer, so the restored sign-ins are looked at afresh.
    store.raise_change_counter();
    runtime->forget_current_accounts();
  }
  return sort_all_objects(restore_summary_json(summary));
}

}  // namespace lanternwick
