#include "core/limits/agent_key_guard.h"

#include <algorithm>

#include "core/accounts/agent_keys.h"
#include "core/limits/spend_file.h"
#include "core/files/spend_file_lock.h"

namespace lanternwick {
namespace {

// Only OpenRouter keys are counted by ceilings, and only a key already in the slot has spend to
// protect; a store that cannot be read counts as holding one.
Status check_ceilings(const AccountStore& store, const std::filesystem::path& data_dir, const std::string& service,
                      const std::optional<std::string>& pool) {
  if (service != "openrouter") return {};
  Result<std::optional<AgentKey>> held = find_agent_key(store, service, pool);
  if (held.ok() && !*held) return {};
  LW_ASSIGN_OR_RETURN(SpendFile spend, load_spend_file(data_dir));
  // A group's own ceiling comes first, whatever other ceilings say.
  if (pool) {
    for (const Ceiling& c : spend.ceilings) {
      if (c.scope.kind == ChainScope::Kind::project && c.scope.name == *pool) return Error{kGroupCeilingGuardsKey};
    }
  }
  const std::string key_name = pool.value_or("machine");
  for (const Ceiling& c : spend.ceilings) {
    if (c.scope.kind == ChainScope::Kind::machine) return Error{kCeilingCountsKey};
    if (c.scope.kind != ChainScope::Kind::workflow) continue;
    const bool counted = std::any_of(spend.baselines.begin(), spend.baselines.end(), [&](const TaskBaseline& b) {
      return b.workflow == c.scope.name && b.key == key_name;
    });
    if (counted) return Error{kCeilingCountsKey};
  }
  return {};
}

}  // namespace

Result<AgentKey> save_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                        const std::string& service, const std::optional<std::string>& pool,
                                        std::string_view key_text, const std::optional<std::string>& model,
                                        bool ceilings_apply) {
  MutexLock spend_lock(spend_file_mutex());
  if (ceilings_apply) LW_RETURN_IF_ERROR(check_ceilings(store, data_dir, service, pool));
  return save_agent_key(store, service, pool, key_text, model);
}

Result<bool> remove_agent_key_guarded(AccountStore& store, const std::filesystem::path& data_dir,
                                      const std::string& service, const std::optional<std::string>& pool,
                                      bool ceilings_apply) {
  MutexLock spend_lock(spend_file_mutex());
  if (ceilings_apply) LW_RETURN_IF_ERROR(check_ceilings(store, data_dir, service, pool));
  return remove_agent_key(store, service, pool);
}

}  // namespace lanternwick
