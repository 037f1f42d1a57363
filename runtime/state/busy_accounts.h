// The accounts the service holds out of use at a moment: those whose limit evidence is in force,
// those the proxy has seen at a rate limit (the store's side set), the Kimi Code accounts whose
// usage hold lasts, and the failed rotation candidates still held out. The rotation pass leaves them out of its choice; the recovery answer
// counts them as limited.
// Thread-safety: any thread; each table is read under its own lock, one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/state/runtime_state.h"

namespace lanternwick {

// The limited accounts, the extra ids and the failed candidates still held out; the current
// account is never left out for the last two reasons. Failed candidates whose time has passed are
// dropped from their table.
std::set<std::string> busy_account_set(RuntimeState& runtime, const std::vector<std::string>& extra,
                                       const std::optional<std::string>& current, int64_t now);

}  // namespace lanternwick
