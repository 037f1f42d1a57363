// Which agent home (Claude configuration folder) and working folder an agent session belongs to,
// so that its transcript can be found: gathered from the resumable log, the launch records and
// the live session registry of the last seven days, the most recent winning, and failing those
// from the recovery records; and whether a live registry entry may stand for a session at all.
// Nothing here writes anything or reports an error: what cannot be read gives fewer candidates.
// Thread-safety: no state and no lock; any thread. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/user_folders.h"
#include "runtime/sessions/live_sessions.h"

namespace lanternwick {

// An entry stands for a session unless its kind is neither "interactive" nor empty, or it runs in
// the dashboards application; with the data folder's own sign-in off, only when its "config"
// lies inside the data folder (compared by path components).
bool live_entry_usable(const std::filesystem::path& data_folder, const LiveSession& entry, bool own_sign_in_off);

struct SessionHome {
  std::filesystem::path home;  // the agent home
  std::string folder;          // the working folder
  friend bool operator==(const SessionHome&, const SessionHome&) = default;
};

// The home and folder of `session_id` at `now`: the candidate with the latest time among the
// session's newest resumable line, its launch records (a record without a readable home stands
// on the person's own Claude folder with the lowest time) and its live registry entry, the one
// gathered first on equal times; without any, the first recovery record of the session on the
// person's own Claude folder; else none.
std::optional<SessionHome> session_transcript_home(const std::filesystem::path& data_folder,
                                                   std::string_view session_id, int64_t now,
                                                   const Clock& clock = system_clock(),
                                                   const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
