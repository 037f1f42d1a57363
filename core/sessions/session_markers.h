// Readers of a launch folder's marker files and what they tell: ".launch-pending" (a launch being
// prepared: none, held, or stale with a reason), ".session-pid" (the pid of the session's shell,
// its modification time when the script wrote it) and ".session.json" (the launch's record); and
// over the data folder's "homes" and "runtimes", which pids run sessions of which launch.
// Every marker is read as a private file without following a link and without blocking on a
// named pipe, within a small limit. Markers may change between two reads; callers read each
// state once per pass.
// Thread-safety: no state but the boot time, read once per process; any thread may call. Every
// call blocks on the file system and /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/sessions/hosted_sessions.h"

namespace lanternwick {

namespace session_message {
inline constexpr char kInUse[] = "Close the existing session before changing its home.";
inline constexpr char kStateUnavailable[] = "Session state unavailable. Inspect the managed home.";
inline constexpr char kStateInvalidInspect[] = "Session state invalid. Inspect the managed home.";
inline constexpr char kStateInvalid[] = "Session state invalid.";
inline constexpr char kPrivateFileUnsafe[] =
    "Sign-in is not complete or its private file is unsafe. Finish in Terminal, then try again.";
inline constexpr char kUnsupported[] = "Sign-in credential is unsupported.";
}  // namespace session_message

// The reservation marker's state.
enum class PendingState { none, held, stale };

struct PendingMarker {
  PendingState state = PendingState::none;
  std::string stale_reason;  // "expired", "unclaimed" or "launcher_gone" when stale
};

// Classifies `marker` (a ".launch-pending" file, or the name it was moved to) at `clock`'s now.
// A folder, a link or an unreadable or unparsable marker is held; a marker older than 600 s is
// stale ("expired"); a held-by-process marker whose process is gone is stale ("launcher_gone"); a
// "caller" marker older than 300 s is stale ("unclaimed"). Fails only when the marker's metadata
// cannot be read for a reason other than absence.
Result<PendingMarker> check_pending_marker(const std::filesystem::path& marker, const Clock& clock);

// check_pending_marker of the folder's ".launch-pending".
Result<PendingMarker> check_launch_folder(const std::filesystem::path& folder, const Clock& clock);

// A private text file (no link, the user's own, mode reset to 0600, read without blocking) of at
// most 1 MiB in UTF-8.
Result<std::string> check_sign_in_file(const std::filesystem::path& path);

// The pid the folder's ".session-pid" names when that process lives and started no more than a
// minute after the marker was written; none when there is no marker or its process is gone or
// reused. Fails on an unsafe or malformed marker.
Result<std::optional<int32_t>> read_session_pid(const std::filesystem::path& folder, const Clock& clock);

// True only while the folder's ".launch-pending" is held.
bool launch_pending_marker(const std::filesystem::path& folder, const Clock& clock);

struct SessionState {
  std::string word;  // "starting", "running", "ended" or "unknown"
  std::optional<int64_t> pid_marker_secs;  // ".session-pid"'s modification time
};

SessionState session_state_word(const std::filesystem::path& folder, const Clock& clock);

// Adds to a session row (a JSON object with "launch_id") what the sessions folder tells: a live
// host's "attachable" (true) and "viewers", or else the "output" file an ended hosted session
// left (a regular file, not a link). Other rows are left as they are.
void read_session_markers(const std::filesystem::path& data_folder, json::Value& row, SessionsListing& listing);

// The data folder joined with the record's "home_path" when that is a relative path of plain
// names under "kimi", "runtimes" or "homes"; none otherwise.
std::optional<std::filesystem::path> session_home_path(const std::filesystem::path& data_folder,
                                                       const json::Value& session);

// The entries of `folder`/`name`, of any type, in the order the system lists them; empty when
// it cannot be read.
std::vector<std::filesystem::path> list_folder_entries(const std::filesystem::path& folder, std::string_view name);

// The entries of "homes", then those of "runtimes".
std::vector<std::filesystem::path> list_session_homes(const std::filesystem::path& data_folder);

// Pid to launch id of the sessions started in the data folder's homes and runtimes: each home
// whose ".session-pid" (at most 64 bytes) was written since the computer started by the process
// that still has the pid, and whose ".session.json" (at most 64 KiB) names a launch id; then
// the live hosted sessions not yet in the table, with their launch ids. Markers
// are read privately and without blocking, so a named pipe in their place is skipped. Whether the
// processes are alive is not checked.
std::map<int32_t, std::string> managed_session_pids(const std::filesystem::path& data_folder, const Clock& clock);

}  // namespace lanternwick
