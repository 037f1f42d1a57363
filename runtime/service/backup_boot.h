// The service start's part in backups. Before the store is opened the start notes whether
// "accounts.json" was missing; once the runtime state exists, a service on the default data
// folder gets the backup folder and the backup key holder, and when the store was missing and
// still holds no account, the newest backup this computer's key opens (holding at least one
// account) is restored, logged as "backup_restored_at_start" and remembered for `backups`.
// Nothing here fails the start.
// Thread-safety: called by the boot on the blocking side, once per start.
#pragma once

#include <filesystem>

#include "platform/user_folders.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

bool store_file_missing(const std::filesystem::path& data_dir);

void start_backups(RuntimeState& runtime, bool store_was_missing,
                   const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
