// Restoring a backup into the store. A restore merges: what the store holds already wins, and the
// backup adds what is missing — accounts with their sign-ins first, then policies (switched off),
// organizations, groups, the accounts' tables, folder rules, routes, agent keys and settings
// files. Backup account ids are mapped to the ids the accounts have in the store.
//
// Nothing changes until the backup is read, opened with this computer's key and its payload
// read. From then on every step is its own committed store operation (or file write): a later
// failure keeps what was committed before it, and running the same restore again completes it
// without adding anything twice.
// Thread-safety: any thread, blocking; it holds no lock across steps, so other operations may
// change the store between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/backups/backup_key.h"
#include "core/store/account_store.h"

namespace lanternwick {

namespace backup_message {
inline constexpr char kChooseBackup[] = "Choose a backup from the backup folder.";
inline constexpr char kNotFound[] = "Backup not found. Refresh the list and choose another.";
inline constexpr char kNotBackup[] = "This file is not a Lanternwick backup.";
}  // namespace backup_message

struct RestoreSummary {
  uint64_t added = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  uint64_t projects = 0;
  uint64_t rules = 0;
  uint64_t routes = 0;
  uint64_t agent_keys = 0;
  uint64_t settings = 0;
  uint64_t organizations = 0;
  uint64_t returned_to_default = 0;
  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// The counts as answers carry them: all ten keys, in ascending byte order.
json::Value restore_summary_json(const RestoreSummary& summary);

// Restores the backup `name` (a bare file name of the backup folder) into the store.
Result<RestoreSummary> restore_backup_file(AccountStore& store, const std::filesystem::path& folder,
                                           std::string_view name, BackupKeyStore& holder);

}  // namespace lanternwick
