#include "app/shell/watchdog_start.h"

#include "core/programs/installed_copy.h"
#include "core/programs/program_lookup.h"
#include "core/files/data_folder.h"
#include "core/log/event_log.h"
#include "platform/process_facts.h"
#include "runtime/handlers/watchdog_check.h"

namespace lanternwick {

std::optional<std::string> refresh_watchdog_job_at_start(RuntimeState& runtime, const std::filesystem::path& data_dir,
                                                         const std::optional<std::filesystem::path>& executable,
                                                         const platform::EnvLookup& env, CommandRunner runner) {
  const std::optional<std::filesystem::path> folder = installed_app_folder(executable, env);
  const std::optional<std::filesystem::path> home = platform::home_folder(env);
  if (!folder || !home || !is_default_data_dir(data_dir.string(), env)) return std::nullopt;
  WatchdogJob job;
  job.home = *home;
  // The tool the copy finds for itself: the one beside it, else one on PATH or in ~/.local/bin.
  if (const auto tool = locate_cli_binary(env, executable)) job.program = tool->string();
  job.uid = platform::effective_user_id();
  job.runner = std::move(runner);
  job.platform = kNativeJobPlatform;
  std::string outcome = apply_watchdog_job(job, !watchdog_is_off(data_dir));
  log_event("watchdog_job", {{"outcome", outcome}});
  runtime.set_watchdog_job(std::move(job));
  return outcome;
}

}  // namespace lanternwick
