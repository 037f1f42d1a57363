// The operations of catalog-agent launches and of launch records: `launch_agent` (through the
// proxy, on the OpenRouter key, or Hermes on a named Anthropic key), `launches` (a page, a
// lineage, or named records, with the names a person reads) and `launch_event` (what an agent
// session reports while it runs).
// Thread-safety: any thread; each blocks on files and the store and runs through the blocking
// bridge.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/limits/spend_records.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/sessions/launch_registration.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// `scope` is the operation's launch scope, which learns of the launch made. `decided_key` is the
// folder's OpenRouter key as the spend gate decided the start on, when it did.
Result<json::Value> run_launch_agent(const RuntimeState* runtime, AccountStore& store,
                                     const std::filesystem::path& data_dir, const op::LaunchAgent& request,
                                     LaunchScope* scope, std::optional<FolderKey> decided_key = std::nullopt);

Result<json::Value> launches_answer(const AccountStore& store, const std::filesystem::path& data_dir,
                                    const op::Launches& request);

// `now` is the time the operation is carried out, in whole Unix seconds.
json::Value launch_event_answer(const std::filesystem::path& data_dir, const op::LaunchEvent& request, int64_t now);

}  // namespace lanternwick
