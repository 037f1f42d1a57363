// The accounts the service holds out of use at a moment: those whose limit evidence is in force,
// those the proxy has seen at a rate limit (the store's side set), the Kimi Code accounts whose
// usage hold lasts, and the failed rotation candidates still held out. The rotation pass leaves
// them all out of its choice; the recovery answer counts the first three as limited.
// Thread-safety: any thread; each table is read under its own lock, one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The limited accounts: evidence in force at `now`, the store's side set and the Kimi Code usage
// holds that last past `now`.
std::set<std::string> limited_account_set(RuntimeState& runtime, int64_t now);
// The limited accounts, the extra ids and the failed candidates still held out; the current
// account is never left out for the last two reasons. Failed candidates whose time has passed are
// dropped from their table.
std::set<std::string> busy_account_set(RuntimeState& runtime, const std::vector<std::string>& extra,
                                       const std::optional<std::string>& current, int64_t now);

}  // namespace lanternwick
