// The arms of this computer's own services and settings: the account inbox, backups, the agent
// catalog and fallback chains, spending ceilings, the usage forecast and continuity, the agent
// connection and settings, Anthropic keys and the agents' keys, Brindlepost keys, Hermes's model,
// the online account service's status, attention and health, bug reports, statistics, folder
// routes and launch keys, and analytics. The operations of these areas that await something
// (`agent_key_status`, the hub's sync, the inbox check, route changes) are answered by
// `execute_operation` before the dispatch.
// Thread-safety: called through `dispatch` on the thread of the run; see executor_arms.h.
#include "runtime/executor/executor_arms.h"

#include <algorithm>

#include "core/accounts/anthropic_keys.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/catalog_launch.h"
#include "core/agents/hermes_model.h"
#include "core/continuity/continuity_report.h"
#include "core/hub/hub_connection.h"
#include "core/limits/ceiling_operations.h"
#include "core/tokens/day_spend.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/agent_key_handlers.h"
#include "runtime/handlers/agent_settings_handlers.h"
#include "runtime/handlers/analytics.h"
#include "runtime/handlers/backup_handlers.h"
#include "runtime/handlers/brindlepost_handlers.h"
#include "runtime/handlers/bug_report.h"
#include "runtime/handlers/chain_handlers.h"
#include "runtime/handlers/connect_handlers.h"
#include "runtime/handlers/health_report.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/inbox.h"
#include "runtime/handlers/route_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/handlers/statistics_handlers.h"
#include "runtime/handlers/usage_forecast.h"

namespace lanternwick::executor_arms {

// The account inbox; its check awaits the inbox on the caller's loop (`execute_operation`).
Answer arm(Frame& f, op::InboxSet& o) { return inbox_set(f.data_dir, *f.store, o.origin, o.client_id, o.secret); }
Answer arm(Frame& f, op::InboxStatus&) { return inbox_status(f.data_dir); }
Answer arm(Frame& f, op::InboxRemove&) { return inbox_remove(f.data_dir, *f.store); }

// Backups: listed with whatever is at hand, written only by the running service, restored into
// the store this run holds.
Answer arm(Frame& f, op::Backups&) { return backups_answer(f.runtime.get(), f.data_dir); }

Answer arm(Frame& f, op::BackupNow&) { return run_backup_now(f.runtime.get(), f.store->clock().unix_now_secs()); }

Answer arm(Frame& f, op::RestoreBackup& o) { return run_restore_backup(f.runtime.get(), *f.store, f.data_dir, o.file); }

// The agent catalog as compiled in, every object's members in ascending byte order.
Answer arm(Frame&, op::AgentCatalog&) {
  return sort_all_objects(catalog_with_bare_mcp_command(parse_agent_catalog()));
}

// Fallback chains.
Answer arm(Frame& f, op::SetChain& o) {
  LW_ASSIGN_OR_RETURN(std::vector<Executor> executors, prepare_chain_executors(o, parse_agent_catalog()));
  return run_set_chain(*f.store, o.scope, executors);
}
Answer arm(Frame& f, op::Chains& o) {
  return run_chains(*f.store, f.data_dir, o, gather_chains_inputs(f.runtime.get(), *f.store, f.data_dir));
}

// Spending ceilings: the store is read first, and its failure is the answer.
// Today's spend of the pay-per-token group: the running proxy's tallies, else the saved ones.
namespace {

TokensSpendToday tokens_spend_today(const Frame& f, const Snapshot& s, int64_t now) {
  TokensSpendToday spend_today;
  const auto group = std::find_if(s.projects.begin(), s.projects.end(), [](const Project& p) { return p.tokens; });
  if (group == s.projects.end()) return spend_today;
  std::shared_ptr<TokenSpendState> tallies;
  if (f.runtime && f.runtime->proxy()) tallies = f.runtime->proxy()->token_spend();
  if (!tallies) tallies = load_day_spend(f.data_dir, now);
  spend_today[group->pool] = tallies->day_spend(group->pool, now);
  return spend_today;
}

}  // namespace

Answer arm(Frame& f, op::Ceilings&) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  const int64_t now = f.store->clock().unix_now_secs();
  return ceilings_command(f.data_dir, s, now, tokens_spend_today(f, s, now));
}

// The usage forecast over the store, the balancing settings and the other machines' last reports.
// The settings are read first, so when both they and the store fail, the settings' message answers.
Answer arm(Frame& f, op::Forecast&) {
  LW_ASSIGN_OR_RETURN(BalancingSettings settings,
                      f.runtime ? f.runtime->balancing().read(f.data_dir) : load_balancing_settings(f.data_dir));
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  const RemoteUsage remote = read_remote_usage(f.data_dir);
  return run_forecast(s, settings, &remote, f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::SetCeiling& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  LW_ASSIGN_OR_RETURN(std::optional<Ceiling> ceiling,
                      set_ceiling_command(f.data_dir, s, o.scope, o.usd, word_of(o.by), f.store->clock().unix_now_secs()));
  // Readers that keep answers until the store changes see the new ceiling.
  f.store->raise_change_counter();
  // The spend file's form of the ceiling, its members sorted as in any answer.
  return json::Value::object(
      {{"ceiling", ceiling ? sort_all_objects(ceiling_file_value(*ceiling)) : json::Value::null()}});
}
Answer arm(Frame& f, op::AnswerCeiling& o) {
  LW_ASSIGN_OR_RETURN(Snapshot s, snapshot_copy(*f.store));
  LW_ASSIGN_OR_RETURN(json::Value answer, answer_ceiling_command(f.data_dir, s, o.id, word_of(o.answer), word_of(o.by),
                                                                 f.store->clock().unix_now_secs()));
  f.store->raise_change_counter();
  return answer;
}

// What continuity keeps, or the step it would choose for the session a request describes.
Answer arm(Frame& f, op::Continuity& o) { return continuity::continuity_command(f.data_dir, o.request); }

// What the person pastes or runs to connect an agent to the MCP server and the group's proxy route.
Answer arm(Frame& f, op::AgentConnect& o) {
  return agent_connect_answer(f.runtime.get(), *f.store, f.data_dir, o.agent, o.pool);
}

// The agent settings: the overview with the saved OpenRouter model in its command lines, and the
// changes of "agents-settings.json".
Answer arm(Frame& f, op::AgentsOverview&) {
  return agents_overview_report(f.data_dir.string(), saved_openrouter_model(*f.store));
}
Answer arm(Frame& f, op::AgentEnable& o) { return agent_enable_answer(f.data_dir.string(), o.agent, o.enabled); }
Answer arm(Frame& f, op::AgentDefault& o) { return agent_default_answer(f.data_dir.string(), o.agent); }
Answer arm(Frame& f, op::AgentPermissions& o) { return agent_permissions_answer(f.data_dir.string(), o.mode); }
// claude-swap's backup, imported into one group.
Answer arm(Frame& f, op::ImportClaudeSwap& o) { return run_import_claude_swap(*f.store, f.native, f.runtime.get(), o.pool); }

// Anthropic keys saved under names of the person's own; the key text stays in the credential
// storage, and only `anthropic_key_value` answers it.
Answer arm(Frame& f, op::AnthropicKeys&) { return anthropic_keys_answer(f.data_dir.string()); }
Answer arm(Frame& f, op::AnthropicKeySet& o) {
  return anthropic_key_set_answer(*f.store, f.data_dir.string(), o.name, o.key, o.model,
                                  f.store->clock().unix_now_secs());
}
Answer arm(Frame& f, op::AnthropicKeyModel& o) { return anthropic_key_model_answer(f.data_dir.string(), o.name, o.model); }
Answer arm(Frame& f, op::AnthropicKeyRemove& o) { return anthropic_key_remove_answer(*f.store, f.data_dir.string(), o.name); }
Answer arm(Frame& f, op::AnthropicKeyValue& o) { return anthropic_key_value_answer(*f.store, f.data_dir.string(), o.name); }
// The agents' key of the local proxy, and the saved API keys of the agents paid per token.
// `agent_key_status` awaits its provider, so `execute_operation` answers it before the dispatch.
Answer arm(Frame& f, op::AgentKey& o) { return agent_key_answer(f.runtime.get(), *f.store, f.data_dir, o.pool); }
Answer arm(Frame& f, op::AgentKeys& o) { return agent_keys_answer(*f.store, o.service); }
Answer arm(Frame& f, op::AgentKeySet& o) { return agent_key_set_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::AgentKeyModel& o) { return agent_key_model_answer(*f.store, o); }
Answer arm(Frame& f, op::AgentKeyRemove& o) { return agent_key_remove_answer(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::AgentKeyValue& o) { return agent_key_value_answer(*f.store, o); }
// Keys added from the Brindlepost vault; the key itself never passes through these arms.
Answer arm(Frame& f, op::BrindlepostKeys&) { return brindlepost_keys_reply(*f.store, f.data_dir); }
Answer arm(Frame& f, op::BrindlepostKeyPlan& o) { return brindlepost_key_plan_reply(*f.store, f.data_dir, o); }
Answer arm(Frame& f, op::BrindlepostKeyRecord& o) { return brindlepost_key_record_reply(*f.store, f.data_dir, o); }
// Hermes's own provider and model, read and set through the `hermes` program.
Answer hermes_work_answer(const std::function<Answer()>& work) {
  try {
    return work();
  } catch (const std::exception&) {
    return Error{kHermesDidNotAnswer};
  }
}
Answer arm(Frame&, op::HermesModel&) {
  return hermes_work_answer([] { return Answer(hermes_model_report()); });
}
Answer arm(Frame&, op::HermesSetModel& o) {
  return hermes_work_answer([&o] { return set_hermes_model(o.provider, o.model); });
}

// The online account service. Its sync and disconnect wait for the hub lock and the service, so
// `execute_operation` answers them before the dispatch.
Answer arm(Frame& f, op::KestrelmoorStatus&) { return hub_connection_status(f.data_dir, hub_base()); }

// What needs the person now, and the short verdict built on it.
Answer arm(Frame& f, op::Attention&) { return health_command(f.data_dir, *f.store, f.runtime.get()); }
Answer arm(Frame& f, op::Health&) { return health_answer(f.data_dir, *f.store, f.runtime.get()); }
// How the service's recent runs ended and the errors it counted lately.
Answer arm(Frame& f, op::Bugs&) {
  return collect_bug_report(f.data_dir, std::max<int64_t>(f.store->clock().unix_now_secs(), 0));
}

// The usage figures: the running service's live statistics, else "statistics.json".
Answer arm(Frame& f, op::Statistics& o) { return statistics_answer(f.runtime.get(), *f.store, f.data_dir, o); }

// Folder routes, the Codex route and launch keys. `route_migrate`, `route_pin` and
// `rotate_pool_capability` take their locks first, so `execute_operation` answers them.
Answer arm(Frame& f, op::RouteScan& o) { return route_scan_answer(f.data_dir, o); }
Answer arm(Frame& f, op::ProjectBindings&) { return project_bindings_answer(f.data_dir); }
// Codex's config.toml is the running service's to name: without it the report knows no file.
Answer arm(Frame& f, op::CodexRoute& o) {
  ExternalSignInServices external = f.native;
  if (!f.runtime) external.codex_config_path = nullptr;
  return codex_route_answer(*f.store, f.data_dir, f.runtime.get(), external, o.enabled);
}
Answer arm(Frame& f, op::LaunchKeys& o) { return launch_keys_answer(*f.store, f.data_dir, o.agent, o.folder); }

Answer arm(Frame& f, op::Analytics& o) { return analytics_operation(f.runtime.get(), o.enabled); }

}  // namespace lanternwick::executor_arms
