// The session tree: the one document the session rows of this computer are drawn from. It is the
// watch document of a session list with the computer's capacity figures and a context telling how
// the terminal hook stands and how many live sessions run in the folders of each organization
// context of the shell map. Each of its three steps is timed into the operation being served.
// Thread-safety: no state and no lock; any thread (the session watch's and those serving session
// reads). Reads the shell map and the hook setting and resolves each live folder on disk.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "runtime/sessions/session_list.h"

namespace lanternwick {

// The watch document of `list` with "capacity" (the summary of the capacity view) and
// "context" {"hook", "map", "organizations"}. Never fails: a missing or bad shell map shows only
// in "map", with no organizations.
json::Value session_tree_rows(const std::filesystem::path& data_folder, const SessionList& list, int64_t now,
                              const Clock& clock);

}  // namespace lanternwick
