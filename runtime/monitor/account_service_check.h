// The monitor's check of the online account service's connection: a pass that finds the check
// due starts it as a detached task and goes on at once; the task takes the hub lock, asks again,
// runs the sync and logs "kestrelmoor_read" with its outcome. Syncs stop for a connection that
// needs a new sign-in, and a failing service is tried again at most every six hours, because the
// sync marks its start in the record.
// Loops: the step runs on the pass's loop; the task on the runtime's next loop.
#pragma once

#include <cstdint>
#include <filesystem>

#include "async/async_runtime.h"
#include "runtime/monitor/pass_context.h"

namespace lanternwick {

inline constexpr int64_t kHubCheckGap = 21600;

// True when a readable record is in "ok" or "unreachable" and was last checked at least six hours
// before `now` (or never).
bool account_service_check_due(const std::filesystem::path& data_dir, int64_t now);

// The pass step: starts the check when the service runs with native access on its default data
// folder and the check is due.
Task<bool> start_account_service_check(PassContext& pass);

}  // namespace lanternwick
