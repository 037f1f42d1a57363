// The watchdog job at the start of the application's account service: an installed copy (see
// installed_copy.h) serving the person's default data folder installs or refreshes the job that
// runs its `lanternwick watchdog --once`, or removes it when the folder's watchdog setting is off,
// logs "watchdog_job" with the outcome and keeps the job for the `watchdog` operation. Any other
// copy (a build folder, a disk image, another data folder) leaves the job alone and keeps none.
// Thread-safety: no state of its own. Blocks for up to half a minute on the service manager:
// asynchronous callers run it through the blocking bridge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/programs/watchdog_job.h"
#include "platform/user_folders.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The outcome word, or none when this copy does not look after the job. `runner` stands in for
// the system's commands in tests.
std::optional<std::string> refresh_watchdog_job_at_start(RuntimeState& runtime, const std::filesystem::path& data_dir,
                                                         const std::optional<std::filesystem::path>& executable,
                                                         const platform::EnvLookup& env = platform::process_env,
                                                         CommandRunner runner = run_system_command);

}  // namespace lanternwick
