// Claude Code's transcripts as the session code reads them: where a session's transcript lies in
// its agent home ("projects", the working folder with every character but an ASCII letter or
// digit written as one "-", then the session id and ".jsonl"), which session ids may form such a
// path, what the end of a transcript tells (whether the agent's last turn ended, whether the
// person closed the conversation with /exit or /quit), and when the person last wrote, read back
// from the file's end.
// Thread-safety: no state; any thread. Only `last_person_message` blocks, on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/backward_lines.h"

namespace lanternwick {

// 1 to 160 characters, each an ASCII letter, a digit, '-', ':' or '_'.
bool valid_agent_session_id(std::string_view id);

// The name of a working folder's folder under "projects": every character that is not an ASCII
// letter or digit becomes one '-', a character outside ASCII too, however many UTF-8 bytes it has
// (so "/tmp/é.x" is "-tmp---x").
std::string project_folder_name(std::string_view working_folder);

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

// The newest message the person wrote in the transcript at `transcript`, read back from its end
// in growing steps up to a cap (8 MiB; Claude Code writes lines of tens of KB after each prompt):
// a person's line (a "user" line, not meta or a compacted summary, whose content is a text or an
// array with a "text" element after which no "tool_result" comes) gives its "timestamp" when that
// reads as an RFC 3339 time. None within the cap (also a missing or unreadable file, or a line
// without a readable time) gives no time.
struct PersonMessageLook {
  std::optional<int64_t> at;  // the person's last message's time (Unix seconds)
};
PersonMessageLook last_person_message(const std::filesystem::path& transcript, const LineWalkLimits& limits = {});

}  // namespace lanternwick
