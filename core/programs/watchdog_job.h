// The watchdog job: a per-user job of the service manager that runs `lanternwick watchdog --once`
// at load and then every 300 seconds, whether or not the application runs. On Linux it is a
// systemd user service and timer (driven through `systemctl --user`); the launchd form (a
// property list in ~/Library/LaunchAgents, driven through /bin/launchctl) is kept beside it. This
// module writes, loads, refreshes and removes the job, and tells whether its files are there.
// Thread-safety: no state, no locks. Every operation blocks for up to about half a minute (each
// service-manager command is bounded by 10 seconds): asynchronous callers use the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/programs/processes.h"

namespace lanternwick {

inline constexpr char kWatchdogJobLabel[] = "ai.kestrelmoor.orvane-lanternwick.watchdog";
inline constexpr char kWatchdogUnitName[] = "orvane-lanternwick-watchdog";
inline constexpr int kWatchdogIntervalSeconds = 300;
inline constexpr char kWatchdogBundleId[] = "ai.kestrelmoor.orvane-lanternwick";
// Ends at once with status 0 when the tool is gone; otherwise becomes the tool's one check.
inline constexpr char kWatchdogJobScript[] = R"([ -x "$0" ] || exit 0; exec "$0" watchdog --once)";
inline constexpr char kRemoveJobFailed[] = "Could not remove the watchdog's job.";

enum class JobPlatform { launchd, systemd, unsupported };

// The form of this computer's service manager.
#if defined(__APPLE__)
inline constexpr JobPlatform kNativeJobPlatform = JobPlatform::launchd;
#elif defined(__linux__)
inline constexpr JobPlatform kNativeJobPlatform = JobPlatform::systemd;
#else
inline constexpr JobPlatform kNativeJobPlatform = JobPlatform::unsupported;
#endif

// Runs one system command (program, arguments); true when it succeeded.
using CommandRunner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;

// Runs the command with the null device for its input and output, killed after 10 seconds.
bool run_system_command(const std::string& program, const std::vector<std::string>& args);

struct WatchdogJob {
  std::filesystem::path home;          // every job file lies below it
  std::optional<std::string> program;  // the tool the job runs; none when it was not found
  std::optional<uint32_t> uid;         // launchd's per-user domain
  CommandRunner runner = run_system_command;
  JobPlatform platform = JobPlatform::systemd;
  Pause pause = pause_thread;  // the wait before launchd's second bootstrap
};

// The job's files in order: launchd its property list; systemd the service unit, then the timer.
std::vector<std::filesystem::path> watchdog_job_files(const WatchdogJob& job);

std::string xml_escape(std::string_view text);
std::string systemd_quote(std::string_view text);
std::string launchd_property_list(std::string_view program);
std::string systemd_service_unit(std::string_view program);
std::string systemd_timer_unit();

// Writes `text` through ".NAME.tmp" beside `path` and one rename, making missing folders; refuses
// a symbolic link at the path. True on failure (the file at the path keeps its old content).
bool write_job_file(const std::filesystem::path& path, std::string_view text);

// Installs the job or refreshes files that differ, and makes sure the service manager has it
// loaded: "unsupported", "no_program", "unchanged", "installed" or "failed".
std::string install_watchdog_job(const WatchdogJob& job);

// Unloads the job and deletes its files: "absent" or "removed", or kRemoveJobFailed.
Result<std::string> remove_watchdog_job(const WatchdogJob& job);

// On: install or refresh; off: remove, its error becoming "failed".
std::string apply_watchdog_job(const WatchdogJob& job, bool on);

// The job as this person's default data folder would have it, for finding or removing a job an
// earlier installation left: the home folder, no program, this process's user id. None without
// a home folder.
std::optional<WatchdogJob> watchdog_job_here();

// Removes such a job: the removal's word, "failed", or "absent" without a home folder.
std::string remove_watchdog_job_here();

// "unsupported", or "installed" when every job file is a regular file (links followed), else
// "absent". Says nothing of whether the service manager has it loaded.
std::string watchdog_job_word(const WatchdogJob& job);

}  // namespace lanternwick
