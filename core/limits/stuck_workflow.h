// Whether an open workflow of the key vault is stuck on a limited account: the test the fallback
// walk runs on each entry of the vault's open-workflow list. The lease's executor names the
// account the work runs on ("accountRef": a saved account's id, or `account_reference` of it, the
// form the hand-off sends); without one the work runs on the agent's own sign-in, which counts
// only while no saved account of that family runs a session. The test reads the entry, the store
// copy, the agents' own sign-ins and the launch folders of the data folder; it changes nothing.
// Thread-safety: no state; any thread. Blocks on the file system (the launch folders).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// "kimi-code", "moonshot" or "kimi", exactly.
bool is_kimi_provider(std::string_view word);

struct StuckInputs {
  const Snapshot* snapshot = nullptr;
  const std::set<std::string>* limited_accounts = nullptr;
  const std::set<std::string>* kimi_limited_accounts = nullptr;
  // The `current_accounts` answer; null when it could not be given.
  const json::Value* current_accounts = nullptr;
  // True when the workflow was noted by a walk less than 900 seconds ago.
  std::function<bool(const std::string& workflow)> noted_recently;
  std::filesystem::path data_dir;
  const Clock* clock = nullptr;
};

// The stuck account (a store account id or a saved Kimi Code account id), or none when the
// workflow is not stuck. Never fails: a malformed entry is not stuck.
std::optional<std::string> is_stuck_workflow(const json::Value& entry, const StuckInputs& inputs);

}  // namespace lanternwick
