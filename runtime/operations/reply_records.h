// The store's records as operation answers carry them: the stored form's members and omissions,
// with every object's members in ascending byte order of their keys (the stored file keeps
// declaration order). A non-finite number is null. Also the backup listing entry. The whole
// snapshot answer is `snapshot_answer` (account_handlers.h), built the same way. A record whose
// written text does not read back (a text that is not UTF-8) gives an error, never a value.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/backups/backup_file.h"
#include "core/records/account_records.h"
#include "core/records/agent_key_records.h"
#include "core/records/chain_records.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/organization_records.h"
#include "core/records/policy_records.h"

namespace lanternwick {

inline constexpr char kAnswerTextNotUtf8[] = "text contains invalid UTF-8 characters";
inline constexpr char kAnswerPathNotUtf8[] = "path contains invalid UTF-8 characters";

// A path as its text, null when absent. A path whose bytes are not UTF-8 names no file as text, so
// it gives an error instead.
Result<json::Value> path_or_null(const std::optional<std::filesystem::path>& path);

Result<json::Value> usage_answer(const Usage& usage);
Result<json::Value> chain_value(const Chain& chain);
Result<json::Value> chain_list_value(const std::vector<Chain>& chains);
Result<json::Value> organization_answer(const Organization& organization);
Result<json::Value> kimi_account_answer(const KimiAccount& account);
// A group: one organization as "organization", two or more as "organizations".
Result<json::Value> group_value(const Project& project);

// One backup of the backup folder, as the `backups` and `backup_now` answers list it.
json::Value backup_entry_answer(const BackupEntry& entry);
json::Value backup_entries_json(const std::vector<BackupEntry>& entries);

}  // namespace lanternwick
