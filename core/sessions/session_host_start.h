// Starting the host of a hosted session: the tool in its "session-host" mode for one launch, in a
// session of its own with the null device on its standard streams, waited for until its record
// appears in the sessions folder. Each started host is reaped by a detached thread of its own.
// Thread-safety: no shared state; any thread may call. Blocks for up to the start limit (10 s,
// LANTERNWICK_SESSION_HOST_START_SECONDS shortens it), so the service calls it on a blocking thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace lanternwick {

namespace host_start_message {
inline constexpr char kNotStarted[] = "The session host could not start.";
inline constexpr char kStopped[] = "The session host stopped before the session started.";
inline constexpr char kNoAnswer[] = "The session host did not answer within ten seconds.";
}  // namespace host_start_message

// The host's command line: the tool, "--data-dir" D, "session-host", "--launch-id" L, "--program"
// P, "--rows" "40", "--cols" "120".
std::vector<std::string> session_host_command(const std::filesystem::path& tool, const std::filesystem::path& data_folder,
                                              const std::string& launch_id, const std::string& program);

// Starts the host and waits until its record names a live process. A host that does not report
// within the limit keeps running.
Status spawn_session_host(const std::filesystem::path& data_folder, const std::string& launch_id,
                          const std::string& program, const std::filesystem::path& tool);

}  // namespace lanternwick
