// The `sessions` and `session_rows` operations: the launches of this computer as rows with the
// names a person reads, and the sessions list with its account labels.
// Thread-safety: no state; any thread. Both block on /proc and the file system, so the executor
// runs them through the blocking bridge.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

// Account id to label: the stored accounts, then the Kimi Code accounts; of two with one id the
// later one names it (a Kimi Code account over a stored one).
std::map<std::string, std::string> session_account_labels(const Snapshot& snapshot);

// {"sessions": the launches that run (with `all`, every one), each with its label and agent}.
Result<json::Value> sessions_answer(const AccountStore& store, const std::filesystem::path& data_dir, bool all);

// The sessions list of this computer, labelled from `snapshot`; `recovery` is the recovery
// status, null when it could not be had.
Result<json::Value> session_rows_answer(const Snapshot& snapshot, const std::filesystem::path& data_dir,
                                        json::Value recovery, const Clock& clock);

}  // namespace lanternwick
