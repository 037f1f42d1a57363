// The `feed` operation: the person's steering of the feed in "balancing.json": the groups the
// default group feeds with their priorities, the ready count and look-ahead, the critical groups
// and tracks, the never-moved accounts, the organizations personal accounts may serve, the runway,
// the coverage grace and the machine feed. The whole request is checked before anything changes;
// a change gives back at once the feed's loans it no longer allows, saves, and asks the monitor
// for an early planning stage. The answer is the feed status with "changed" and "machine_feed".
// Thread-safety: blocking (the store, files); the executor runs it through the bridge while it
// holds the step lock "balance", which the monitor's balancing step and the loans take too, so
// no loan is lost between this read of the settings and their save.
#pragma once

#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/balancing/balancing_settings.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// `runtime` null: the settings file alone, no cached copy and no early pass.
Result<json::Value> feed_settings(AccountStore& store, const std::filesystem::path& data_dir, RuntimeState* runtime,
                                  const op::Feed& request);

// Checks the change and applies it in place; true when the settings differ afterwards. A refusal
// found while applying leaves `feed` as it was.
Result<bool> apply_machine_feed_change(MachineFeed& feed, const op::Change& change,
                                       const std::filesystem::path& data_dir);

// The group of the stored account `account_id`, "default" when the store holds no such account
// (or cannot be read): the group a recalled seat's record names.
std::string account_group_or_default(AccountStore& store, const std::string& account_id);

}  // namespace lanternwick
