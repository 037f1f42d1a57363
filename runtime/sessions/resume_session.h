// Continuing a Claude Code session that has ended as the same agent session: the resume script
// ("duty/continue-<session id>.command", mode 0700) that clears the provider variables, exports
// the session's agent home, changes to its folder and runs the agent with "--resume", either
// opened in a new terminal window or handed back for the caller to run in place (under a session
// host, with a new launch id and its launch record). Every road that brings a session back as
// itself runs through `resume_session`: the `session_continue` operation, waking a parked
// session, and the resumes after limits and reboots.
// Thread-safety: any thread; one process-wide lock serializes resumes from the check for a resume
// already under way to the answer. Blocks on the file system, /proc and the terminal opener.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/sessions/launch_registration.h"
#include "runtime/sessions/session_homes.h"

namespace lanternwick {

namespace resume_message {
inline constexpr char kNoRecord[] = "Lanternwick has no record of that session. Refresh the list, then retry.";
inline constexpr char kScanDegraded[] =
    "The running sessions could not be read, so it is not known whether that session still runs. Try again in a "
    "moment.";
inline constexpr char kStillRunning[] =
    "That session is still running in a process. Open its window, or close it there first.";
inline constexpr char kOrvaneOwns[] = "Orvane continues this session itself, so Lanternwick does not continue it.";
inline constexpr char kFolderGone[] = "That session's folder is gone, so it cannot be continued there.";
inline constexpr char kHistoryGone[] =
    "That session's history is not on this computer any more, so it cannot be continued as the same session.";
inline constexpr char kNoClaude[] = "Claude Code was not found on this computer.";
inline constexpr char kNotOpened[] = "The Terminal window to continue the session could not be opened.";
inline constexpr char kDefaultPrompt[] =
    "Lanternwick continued this session after it ended. Continue the task from where you left off.";
}  // namespace resume_message

struct ResumeOptions {
  LaunchedBy launched_by;                   // written only into a hosted launch record
  std::optional<SessionHome> location;      // looked up when absent
  std::optional<std::string> message;       // the first prompt; `kDefaultPrompt` when absent
  std::optional<std::string> model;
  bool in_place = false;  // write the script and hand it back instead of opening a window
  bool hosted = false;    // with `in_place`: a new launch id exported to the session and recorded
};

// {"continued","folder"} after opening a window; in place {"continued","folder","script",
// "launch_id"} (the launch id null unless hosted). Refusals are the `resume_message` texts. `now`
// is `clock`'s reading, which the running sessions and the launch records are read by.
Result<json::Value> resume_session(const std::filesystem::path& data_folder, std::string_view session_id,
                                   int64_t now, const Clock& clock, const ResumeOptions& options);

}  // namespace lanternwick
