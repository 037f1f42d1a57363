// What a console reads and switches of the hand-over offers: `handovers` (every waiting offer,
// each marked as waiting for a console or for a free session place, whether open hand-overs are
// on and whether a console is present) and `handover_setting` (turns open hand-overs on or off).
// Thread-safety: synchronous file work; callers on an event loop go through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kHandoverSettingFailed[] = "Lanternwick could not change the hand-over setting.";

// {"enabled","console","at_capacity","handovers"}; the capacity state is read only when an offer
// waits, at `clock`'s time, and one that cannot be read counts as not at capacity.
json::Value handovers_state(const std::filesystem::path& data_dir, int64_t now, const Clock& clock);

// The console's poll at `now`, read from `clock`: a console counts as present from here on, then
// the state.
json::Value poll_handovers(const std::filesystem::path& data_dir, int64_t now, const Clock& clock);

// On writes "orvane-handovers" with "on" by the private write; off removes it (a missing file
// counts as removed).
Status set_handovers_enabled(const std::filesystem::path& data_dir, bool on);

// Changes the switch when `on` is given, then answers {"enabled"}.
Result<json::Value> handover_setting(const std::filesystem::path& data_dir, std::optional<bool> on);

}  // namespace lanternwick
