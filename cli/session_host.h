// `lanternwick --data-dir D session-host --launch-id L --program P --rows R --cols C`: the host of
// one hosted session. It leaves any terminal (a session of its own), runs P in a pseudo-terminal,
// keeps "sessions/L.json" ({"pid","viewers"}, private, removed at its end) and the newest 1 MiB of
// the terminal's output in "sessions/L.output", and serves the session's socket to processes of
// its own user: the service's hello, end and restart, and viewers that attach, type, resize and
// detach. The session ends when P ends or an end is asked: SIGHUP, then SIGTERM to P's group
// (SIGKILL after five seconds), then the ended frame to everyone connected, and the launch's end
// with P's exit status is recorded (by the running service, else here).
// Thread-safety: the host is one thread and one poll loop; called once from the tool's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace lanternwick {

namespace session_host_message {
inline constexpr char kBadProgram[] = "The program must be the absolute path of a regular file.";
inline constexpr char kAlreadyHosted[] = "A host already runs for this launch.";
inline constexpr char kNoSocket[] = "The session's socket could not be opened.";
inline constexpr char kNoTerminal[] = "The session's program could not start in a terminal.";
inline constexpr char kNoRecord[] = "The session's record could not be written.";
}  // namespace session_host_message

struct SessionHostOptions {
  std::string data_folder;  // exactly as given after --data-dir: the socket is named from it
  std::string launch_id;
  std::string program;
  uint16_t rows = 40;
  uint16_t cols = 120;
};

// Runs the host until the session ends. Fails before the session starts only.
Status run_session_host(const SessionHostOptions& options);

}  // namespace lanternwick
