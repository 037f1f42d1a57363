// The scripts a terminal window runs for a session row: attaching the `lanternwick` tool to a
// running session as a viewer, and a login shell in a session's folder (here, or on another
// machine through ssh). Every text in them is one single-quoted shell word. Nothing here touches
// a file or starts a process.
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

namespace session_script_message {
inline constexpr char kFolderUnknown[] = "The session's folder is not known, so no terminal can open in it.";
}  // namespace session_script_message

// "#!/bin/sh", then `exec '<tool>' --data-dir '<data folder>' attach '<launch id>'` followed by
// ` --target '<target>'` when a target is given (an empty one too), each line ending in a line feed.
std::string session_attach_script(std::string_view tool, std::string_view data_dir, std::string_view launch_id,
                                  const std::optional<std::string>& target);

// Without a target: "#!/bin/sh", `cd '<folder>' || exit 1`, `exec "${SHELL:-/bin/sh}" -l`. With a
// target: "#!/bin/sh" and `exec ssh -t '<target>' '<remote command>'`, the remote command being
// `cd '<folder>' && exec "${SHELL:-/bin/sh}" -l` quoted once more as a whole. kFolderUnknown for a
// folder that does not begin with a slash or holds a line feed or a NUL.
Result<std::string> open_terminal_in_folder(std::string_view folder, const std::optional<std::string>& target);

}  // namespace lanternwick
