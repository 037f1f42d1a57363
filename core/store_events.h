// The store's short history: the events list of the `Snapshot` (at most 256, oldest first), the
// table of allowed action and detail pairs, the activity kinds shown in the window, and the
// protected-route event of the local proxy's failover.
// Thread-safety: `push_event` works on the caller's private copy under its write lock;
// `append_store_event` takes the write lock itself and must not be called while holding it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_store.h"
#include "core/json_value.h"

namespace lanternwick {

inline constexpr size_t kMaxEvents = 256;

// Appends the event at the clock's current second, dropping the oldest once 256 are held.
void push_event(Snapshot& snapshot, std::string_view action, const std::optional<std::string>& account_id,
                std::string_view detail, const Clock& clock = system_clock());
// A change of its own that records one event and commits it.
Status append_store_event(AccountStore& store, std::string_view action,
                          const std::optional<std::string>& account_id, std::string_view detail);

bool is_error_detail(std::string_view detail);
// "sign_ins", "switches", "groups", "moves" or "other".
std::string_view activity_kind_of_action(std::string_view action);
// The activity kinds, in their fixed order, to which at least one of the events belongs.
std::vector<std::string> activity_kinds_present(const std::vector<json::Value>& events);

// After the proxy failed a route over from `old_account` to `new_account`: when the route's
// protected account was the old one, it moves to the new one with the event "protected_on_limit".
void record_protected_on_limit(AccountStore& store, Provider provider, std::string_view pool,
                               const std::string& old_account, const std::string& new_account, int64_t moment);

// The route key of a provider and group: "claude:default".
std::string route_key(Provider provider, std::string_view pool);

}  // namespace lanternwick
