// When something last acted on each session, from the resumable-session log and the duty
// officer's journal: the session rows use it to leave out registry sessions that were already
// handled, and the boot resume pass to leave out sessions acted on since the computer started.
// Thread-safety: no state; any thread. `sessions_acted_on_since` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// For each session, the latest integer "at" not before `since` among the resumable records and
// the duty records that carry an "outcome", counting only records with a text "session".
std::map<std::string, int64_t> last_outcome_for_session(const std::vector<json::Value>& resumable,
                                                        const std::vector<json::Value>& duty, int64_t since);

// `last_outcome_for_session` over the two journals from `since`, raised by the duty officer's
// announced closes (phase "intent", action "close") at or after `since`.
std::map<std::string, int64_t> sessions_acted_on_since(const std::filesystem::path& data_folder, int64_t since);

}  // namespace lanternwick
