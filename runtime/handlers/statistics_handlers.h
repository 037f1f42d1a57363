// The `statistics` operation's body: with the account service in this process, the proxy's
// pending tallies are folded in first and the service's record answers; without it, a record
// loaded from "statistics.json" for this one call. A session or a launch named gives the session
// form; otherwise the figures of the window, with the root index of the store's groups and the
// tallies' folders, and the switching summary of the daily digests.
// Thread-safety: no state; blocks on the store, git files and the data folder: run it on the
// bridge (the executor does).
#pragma once

#include <filesystem>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// `runtime` is null without the running service. Fails only with the store's read error and the
// session form's refusals.
Result<json::Value> statistics_answer(RuntimeState* runtime, const AccountStore& store,
                                      const std::filesystem::path& data_dir, const op::Statistics& request);

}  // namespace lanternwick
