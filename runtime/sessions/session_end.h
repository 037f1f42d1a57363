// Ending a hosted session: whether it may be ended now (never a protected session, one waiting for
// the person's answer, one the person wrote in within 15 minutes or whose transcript is too long
// to tell, or one whose folder git is writing), the copies of an agent session that run on this
// computer, and the end itself over the session's host channel, or the recorded end of a launch
// whose session is no longer there.
// Thread-safety: no shared state; any thread. Every call blocks (the end for up to the channel's
// answer limit), so the service runs these through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "runtime/sessions/protected_registry.h"

namespace lanternwick {

namespace session_end_message {
inline constexpr char kNoLaunch[] = "No launch has that id. List them with lanternwick sessions --history.";
inline constexpr char kProtected[] =
    "That session is one Orvane keeps itself; its own supervisor restarts it. Nothing was ended.";
inline constexpr char kAsksPerson[] = "That session is waiting for the person's answer. Nothing was ended.";
inline constexpr char kPersonRecent[] = "A person wrote in that session in the last 15 minutes. Nothing was ended.";
inline constexpr char kGitWriting[] =
    "A git write is in progress in that session's folder. Nothing was ended; ask again in a few minutes.";
inline constexpr char kNeverStarted[] =
    "That launch never started, so nothing was running; its end is now recorded and it no longer needs you.";
inline constexpr char kGoneRecorded[] =
    "That session is no longer running; its end is now recorded and it no longer needs you.";
inline constexpr char kNoAnswerThere[] =
    "The other machine's Lanternwick did not answer over ssh. Nothing changed; check ssh and that Lanternwick runs "
    "there.";
}  // namespace session_end_message

// One agent process running one agent session, from its status file and the process table.
struct SessionCopy {
  uint32_t pid = 0;
  std::string session_id;
  std::string status;  // the status file's "status", or "unknown"
  std::string folder;  // its "cwd"
  std::filesystem::path home;  // the agent home whose "sessions" folder held the file
};

// The running Claude Code processes (a process whose program is named "claude") whose status file
// in the person's home or one of the data folder's agent homes names `session_id`, in the order
// the files were read.
std::vector<SessionCopy> session_copies(const std::filesystem::path& data_folder, std::string_view session_id);

// True when git holds "index.lock" in the git folder of `folder` (its ".git" folder, or the one a
// ".git" file names after "gitdir:").
bool git_write_in_progress(const std::filesystem::path& folder);

// Nothing when launch `launch_id` may be ended at `now`; otherwise the refusal, whose code is the
// reason word ("protected", "asks_person", "person_recent", "git_writing"), after logging
// "session_end_refused" with that reason. The protected-session registry is read from
// `registry_path`, its members expired by `clock` when it is read.
Status check_session_end(const std::filesystem::path& data_folder, std::string_view launch_id, int64_t now,
                         const Clock& clock, const std::string& registry_path = protected_registry_path());

// The end of launch `launch_id` on another machine: its tool there runs "--json sessions end L"
// through `runner`, and its JSON answer is the answer. A refusal there is its own sentence; an
// answer that is not JSON is `kNoAnswerThere`; a failure of the runner (ssh, the machine's proof)
// is the runner's error.
Result<json::Value> end_session_there(std::string_view launch_id, const std::string& machine, const RemoteTool& tool,
                                      const SshRunner& runner);

// The end of a launch whose session is not there: its record has no end, it was launched at
// least 600 s ago (a launch still starting, or whose script is about to run, is never closed), its
// home neither starts nor runs it, and no live or hosted session or running process carries it.
// A launch that shows it ran (its agent's start or turns in its record, the agent's session id
// outside a resume, a pid marker its script wrote since the launch, a hosted session's record or
// output) ends "exited": {"exit_code":null,"launch_id","message":kGoneRecorded,"reason":"exited"}.
// One with no such sign ends "not_started" as a failed launch does, reopening the launch it
// continued: {"exit_code":null,"launch_id","message":kNeverStarted,"reason":"not_started"}. None,
// changing nothing, when any condition fails or the record cannot be written.
std::optional<json::Value> close_absent_launch(const std::filesystem::path& data_folder,
                                               std::string_view launch_id, const Clock& clock);

// The `session_end` operation's body. Here: the check, then the end over the channel,
// {"exit_code","launch_id","reason"}; when no host answers, a launch whose session is not there
// has its end recorded (`close_absent_launch`). With a target machine: the end there, with the
// tool's place that the seat journal or a dispatch learned, through a runner that has the machine
// prove itself first.
Result<json::Value> end_hosted_session(const std::filesystem::path& data_folder, std::string_view launch_id,
                                       const std::optional<std::string>& target, const Clock& clock);

}  // namespace lanternwick
