// The resuming markers ("resuming/<session id>", the time of marking as decimal text) that a
// resume writes just before it opens a window on a session, and whether an agent session is
// being brought back right now, so that boot resume, resume on
// request, limit resume and recovery never bring it back twice: a resuming marker written in the
// last two minutes ("resuming/<session id>"), a restart the duty officer intends and has not
// finished, a restart wave ending or resuming it, or a launch of it in the last two minutes; and
// whether the session runs under a hosted session.
// Thread-safety: no state and no lock; any thread. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace lanternwick {

// The time a resuming marker holds: decimal text of at most 64 bytes (private read), white space
// around it and a leading sign allowed; none for a missing, unreadable, oversized, empty or
// non-numeric file or a number out of range.
std::optional<int64_t> read_resuming_marker(const std::filesystem::path& path);

// Writes the session's marker with `now` (private write), first removing every marker that is
// unreadable or a day old (86,401 s or more). A session id outside 1 to 64 ASCII letters, digits
// and hyphens gets none and removes nothing.
Status mark_session_resuming(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now);

// Removes the session's marker; a missing one is no fault to the callers, who ignore the answer.
Status clear_session_resuming(const std::filesystem::path& data_folder, std::string_view session_id);

// True at the first sign that holds, in this order: the session's marker is less than 120 s old
// (or in the future); the duty journal holds a pending "restart" intent for it less than an hour
// old that no later outcome record of the same session, action and pid answered; the newest
// unfinished restart wave is ending or resuming it; a launch record written in the last 120 s
// names it as "provider_session_id", has not ended and was launched less than 120 s ago.
bool session_is_resuming(const std::filesystem::path& data_folder, std::string_view session_id, int64_t now,
                         const Clock& clock = system_clock());

// True when some live hosted session's launch record names the session as its
// "provider_session_id".
bool session_runs_hosted(const std::filesystem::path& data_folder, std::string_view session_id);

}  // namespace lanternwick
