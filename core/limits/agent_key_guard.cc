#include "core/limits/agent_key_guard.h"

#include <algorithm>

#include "core/accounts/agent_keys.h"
#include "core/limits/spend_file.h"
#include "core/files/spend_file_lock.h"
#include "core/log/event_log.h"

namespace lanternwick {
namespace {

bool is_group_scope(const ChainScope& scope, const std::string& pool) {
  return scope.kind == ChainScope::Kind::project && scope.name == pool;
}

// The machine ceiling counts every key; a task ceiling counts the keys its task has a baseline on.
bool ceiling_counts_key(const SpendFile& spend, const std::string& key_name) {
  for (const Ceiling& c : spend.ceilings) {
    if (c.scope.kind == ChainScope::Kind::machine) return true;
    if (c.scope.kind != ChainScope::Kind::workflow) continue;
    const bool counted = std::any_of(spend.baselines.begin(), spend.baselines.end(), [&](const TaskBaseline& b) {
      return b.workflow == c.scope.name && b.key == key_name;
    });
    if (counted) return true;
  }
  return false;
}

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
      if (is_group_scope(c.scope, *pool)) return Error{kGroupCeilingGuardsKey};
    }
  }
  if (ceiling_counts_key(spend, pool.value_or("machine"))) return Error{kCeilingCountsKey};
  return {};
}

}  // namespace

Result<bool> remove_group_under_ceilings(const AccountStore& store, const std::filesystem::path& data_dir,
                                         const std::string& pool, bool ceilings_apply,
                                         const std::function<Status()>& remove) {
  MutexLock spend_lock(spend_file_mutex());
  LW_ASSIGN_OR_RETURN(SpendFile spend, load_spend_file(data_dir));
  if (ceilings_apply) {
    for (const Ceiling& c : spend.ceilings) {
      if (is_group_scope(c.scope, pool)) return Error{kGroupCeilingGuardsGroup};
    }
    LW_ASSIGN_OR_RETURN(std::optional<AgentKey> own_key, find_agent_key(store, "openrouter", pool));
    if (own_key && ceiling_counts_key(spend, pool)) return Error{kCeilingCountsKey};
  }
  LW_RETURN_IF_ERROR(remove());
  SpendFile left = spend;
  std::erase_if(left.ceilings, [&](const Ceiling& c) { return is_group_scope(c.scope, pool); });
  std::erase_if(left.questions, [&](const CeilingQuestion& q) { return is_group_scope(q.scope, pool); });
  // The computer-wide key's baselines are keyed "machine", whatever a group of that name holds.
  if (pool != "machine") std::erase_if(left.baselines, [&](const TaskBaseline& b) { return b.key == pool; });
  if (left.ceilings.size() == spend.ceilings.size() && left.questions.size() == spend.questions.size() &&
      left.baselines.size() == spend.baselines.size()) {
    return false;
  }
  const bool written = write_spend_file(data_dir, left).ok();
  log_event("ceiling", {{"action", written ? "removed" : "remove_failed"}, {"scope", "project"}});
  return true;
}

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
