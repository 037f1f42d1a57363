// Changes of the store's short history that commit: one event on its own, the protected-route
// event of the local proxy's failover, and the recording of a Claude CLI switch. The pure rules
// of the history are in core/rules/event_history.h.
// Thread-safety: each function takes the store's write lock itself and must not be called while
// holding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/event_history.h"
#include "core/store/account_store.h"

namespace lanternwick {

// A change of its own that records one event and commits it.
Status append_store_event(AccountStore& store, std::string_view action,
                          const std::optional<std::string>& account_id, std::string_view detail);

// After the proxy failed a route over from `old_account` to `new_account`: when the route's
// protected account was the old one, it moves to the new one with the event "protected_on_limit".
// A protected-route map that an earlier holder left half changed is not touched.
void record_protected_on_limit(AccountStore& store, Provider provider, std::string_view pool,
                               const std::string& old_account, const std::string& new_account, int64_t moment);

// Records the moment the Claude CLI switched accounts on the group's "claude_cli" policy.
Status record_claude_cli_switch(AccountStore& store, std::string_view pool, int64_t moment);

}  // namespace lanternwick
