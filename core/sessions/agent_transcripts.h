// Claude Code's transcripts as the session code reads them: where a session's transcript lies in
// its agent home ("projects", the working folder with every character but an ASCII letter or
// digit written as "-", then the session id and ".jsonl"), which session ids may form such a
// path, and what the end of a transcript tells: whether the agent's last turn ended, and whether
// the person closed the conversation with /exit or /quit.
// Thread-safety: pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lanternwick {

// 1 to 160 characters, each an ASCII letter, a digit, '-', ':' or '_'.
bool valid_agent_session_id(std::string_view id);

// The transcript of session `session_id` run in `working_folder` under agent home `home`; none
// for a session id that breaks `valid_agent_session_id` (such an id could lead out of "projects").
std::optional<std::filesystem::path> agent_transcript_path(const std::filesystem::path& home,
                                                           std::string_view working_folder,
                                                           std::string_view session_id);

// True when the newest "user" or "assistant" line of the tail is an assistant's whose message
// stopped with "end_turn".
bool last_turn_ended(std::string_view tail);

// True when one of the last six lines (empty ones counted) holds the /exit or /quit command tag.
bool transcript_says_exit(std::string_view tail);

}  // namespace lanternwick
