// Which fallback chain applies to a start (a workflow's, else its group's, else the machine's),
// and the building of a chain record for the operation that sets one.
// Thread-safety: any thread; the lookup reads the published `Snapshot`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/store/account_store.h"

namespace lanternwick {

Result<std::optional<Chain>> find_chain_for_start(const AccountStore& store, const std::optional<std::string>& workflow,
                                                  const std::optional<std::string>& pool);
Chain new_chain(std::vector<Executor> executors, const ChainScope& scope, const Clock& clock = system_clock());
// Appends the chain; the caller has removed any chain of the same scope.
void push_chain(Snapshot& snapshot, Chain chain);

}  // namespace lanternwick
