// The store's short history as pure rules over a `Snapshot`: the events list (at most 256,
// oldest first), the activity kinds shown in the window, which details are errors, and the route
// key of a provider and group.
// Thread-safety: pure functions; `push_event` works on the caller's private copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

inline constexpr size_t kMaxEvents = 256;

// Appends the event at the clock's current second, dropping the oldest once 256 are held.
void push_event(Snapshot& snapshot, std::string_view action, const std::optional<std::string>& account_id,
                std::string_view detail, const Clock& clock = system_clock());

bool is_error_detail(std::string_view detail);
// "sign_ins", "switches", "groups", "moves" or "other".
std::string_view activity_kind_of_action(std::string_view action);
// The activity kinds, in their fixed order, to which at least one of the events belongs.
std::vector<std::string> activity_kinds_present(const std::vector<json::Value>& events);

// The route key of a provider and group: "claude:default".
std::string route_key(Provider provider, std::string_view pool);

}  // namespace lanternwick
