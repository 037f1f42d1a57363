// The accounts given to an agent (the store's "assigned_to"): for each, the agent that holds it,
// the machine it is on, its latest launch and when it was last active.
// Thread-safety: reads the launch records from disk; run through the blocking bridge.
#pragma once

#include <filesystem>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

// {"accounts": [{"account_id", "agent", "machine", "last_launch", "last_activity"}, ...]} in the
// order of the snapshot's "accounts", from the snapshot's JSON form. Never fails: missing or
// ill-typed members give null, 0 or no row.
json::Value list_given_accounts(const std::filesystem::path& data_dir, const json::Value& snapshot,
                                const Clock& clock);

}  // namespace lanternwick
