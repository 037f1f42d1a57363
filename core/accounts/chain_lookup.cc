#include "core/accounts/chain_lookup.h"

namespace lanternwick {

Result<std::optional<Chain>> find_chain_for_start(const AccountStore& store, const std::optional<std::string>& workflow,
                                                  const std::optional<std::string>& pool) {
  LW_ASSIGN_OR_RETURN(auto snapshot, read_store(store));
  auto first = [&](ChainScope::Kind kind, const std::string& name) -> std::optional<Chain> {
    for (const auto& chain : snapshot->chains) {
      if (chain.scope.kind == kind && chain.scope.name == name) return chain;
    }
    return std::nullopt;
  };
  if (workflow) {
    if (auto chain = first(ChainScope::Kind::workflow, *workflow)) return chain;
  }
  if (pool) {
    if (auto chain = first(ChainScope::Kind::project, *pool)) return chain;
  }
  return first(ChainScope::Kind::machine, "");
}

Chain new_chain(std::vector<Executor> executors, const ChainScope& scope, const Clock& clock) {
  return Chain{scope, std::move(executors), clock.unix_now_secs()};
}

void push_chain(Snapshot& snapshot, Chain chain) { snapshot.chains.push_back(std::move(chain)); }

}  // namespace lanternwick
