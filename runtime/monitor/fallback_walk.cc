#include "runtime/monitor/fallback_walk.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "async/blocking.h"
#include "core/accounts/chain_lookup.h"
#include "core/agents/agent_settings.h"
#include "core/kimi/kimi_homes.h"
#include "core/limits/fallback_routes.h"
#include "core/limits/stuck_workflow.h"
#include "core/limits/subscriptions_only.h"
#include "core/limits/walk_checkout.h"
#include "core/limits/walk_outcome.h"
#include "core/log/event_log.h"
#include "core/programs/program_lookup.h"
#include "core/usage/rotation.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "runtime/monitor/executor_walk.h"
#include "runtime/state/external_hooks.h"
#include "runtime/state/runtime_sets.h"

namespace lanternwick {
namespace {

using json::Value;

bool chain_names_agent(const Snapshot& snapshot, std::string_view agent) {
  for (const Chain& chain : snapshot.chains) {
    for (const Executor& e : chain.executors) {
      if (e.agent == agent) return true;
    }
  }
  return false;
}

// Claude Code and Codex, when a chain names them and their program is not found.
std::set<std::string> missing_chain_agents(const Snapshot& snapshot) {
  std::set<std::string> missing;
  constexpr std::pair<const char*, const char*> kPrograms[] = {{"claude-code", "claude"}, {"codex", "codex"}};
  for (const auto& [agent, program] : kPrograms) {
    if (chain_names_agent(snapshot, agent) && !find_program(program)) missing.insert(agent);
  }
  return missing;
}

bool has_group_chain(const Snapshot& snapshot) {
  for (const Chain& chain : snapshot.chains) {
    if (chain.scope.kind == ChainScope::Kind::project) return true;
  }
  return false;
}

std::optional<Chain> chain_for(const AccountStore& store, const std::string& workflow,
                               const std::optional<std::string>& group) {
  Result<std::optional<Chain>> chain = find_chain_for_start(store, workflow, group);
  return chain.ok() ? std::move(*chain) : std::nullopt;
}

void fallback_event(std::string_view outcome) { log_event("fallback", {{"outcome", outcome}}); }

// Everything a walk reads once, before its loop.
struct WalkStart {
  std::shared_ptr<const Snapshot> snapshot;
  std::set<std::string> limited;
  std::set<std::string> kimi_limited;
};

std::optional<WalkStart> read_walk_start(RuntimeState& runtime, int64_t now) {
  AccountStore& store = *runtime.store();
  Result<std::shared_ptr<const Snapshot>> read = read_store(store);
  if (!read.ok()) return std::nullopt;
  WalkStart start;
  start.snapshot = std::make_shared<const Snapshot>(clone_snapshot(**read));
  if (start.snapshot->chains.empty()) return std::nullopt;
  start.limited = locked_text_set_a(runtime.limit_evidence().limited, now);
  merge_text_set(start.limited, copy_store_side_table(store));
  start.kimi_limited = locked_text_set_c(runtime.kimi_usage(), now);
  merge_text_set(start.limited, std::set<std::string>(start.kimi_limited));
  return start;
}

RouteContext route_context(RuntimeState& runtime, const Snapshot& snapshot, const AgentSettings& settings) {
  RouteContext context;
  for (const KimiAccount& kimi : snapshot.kimi_accounts) context.kimi_account_ids.push_back(kimi.id);
  const std::filesystem::path data_dir = runtime.data_dir();
  // A Kimi Code account serves only when a session could start on it here: Kimi Code installed,
  // the account saved here, not working on another machine, signed in, and no session of it running.
  std::shared_ptr<AccountStore> store = runtime.store();
  context.kimi_usable = [data_dir, store](const std::string& id) {
    return !kimi_start_check(data_dir, *store, id, KimiSettings{}, store->clock()).has_value();
  };
  std::shared_ptr<RuntimeState> state = runtime.shared_from_this();
  context.kimi_used_percent = [state](const std::string& id) { return kimi_account_figure(state->kimi_usage(), id); };
  context.disabled_agents.insert(settings.disabled.begin(), settings.disabled.end());
  context.missing_agents = missing_chain_agents(snapshot);
  context.hermes_ready = chain_names_agent(snapshot, "hermes") && !hermes_missing(*runtime.store());
  context.opencode_ready = chain_names_agent(snapshot, "opencode") && !opencode_missing(*runtime.store());
  context.require_known_usage = true;
  return context;
}

// Agents ask before acting ("ask"), and the lease runs on no Kimi Code provider.
bool permission_mode_bound(const std::filesystem::path& data_dir, const Value& entry) {
  Result<AgentSettings> settings = read_agent_settings(data_dir.string());
  if (!settings.ok() || settings->permissions != std::optional<std::string>("ask")) return false;
  const Value* lease = entry.find("lease");
  const Value* executor = lease && lease->is_object() ? lease->find("executor") : nullptr;
  const Value* provider = executor && executor->is_object() ? executor->find("provider") : nullptr;
  return !(provider && provider->is_string() && is_kimi_provider(provider->as_string()));
}

std::optional<std::string> pool_of(const Snapshot& snapshot, const std::string& account) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == account) return a.pool;
  }
  return std::nullopt;
}

}  // namespace

Task<void> walk_fallback_chain(std::shared_ptr<RuntimeState> runtime, FallbackWalkInputs in) {
  const std::filesystem::path data_dir = runtime->data_dir();
  AccountStore& store = *runtime->store();
  std::optional<WalkStart> start = run_blocking([&] { return read_walk_start(*runtime, in.now); });
  if (!start || start->limited.empty()) co_return;
  WalkGate& gate = runtime->walk_gate();
  if (!gate.open_walk(in.now)) co_return;
  const Snapshot& snapshot = *start->snapshot;

  Result<AgentSettings> settings = run_blocking([&] { return read_agent_settings(data_dir.string()); });
  if (!settings.ok()) {
    fallback_event("agent_settings_unreadable");
    co_return;
  }
  RouteContext context = run_blocking([&] { return route_context(*runtime, snapshot, *settings); });

  const std::string program = in.program;
  const std::chrono::seconds limit = in.read_limit;
  // The jobs are named values, not temporaries of the awaited call.
  auto list_job = [program, limit] { return list_open_workflows(program, limit); };
  Result<std::vector<Value>> workflows = co_await spawn_blocking(std::move(list_job));
  if (!workflows.ok()) {
    fallback_event("engine_unreadable");
    gate.defer_fallback_walk(in.now);
    co_return;
  }

  const Value current_accounts = run_blocking([&] {
    Result<Value> answer = cached_current_accounts(*runtime, runtime_external_sign_ins(runtime.get(), data_dir));
    return answer.ok() ? std::move(*answer) : Value();
  });
  std::set<std::string> held;
  for (std::string& id : run_blocking([&] { return runtime->seen_credentials()->collect_ended_sign_ins(store); })) {
    held.insert(std::move(id));
  }
  TimeBudget budget(in.budget);
  StuckInputs stuck_inputs;
  stuck_inputs.snapshot = &snapshot;
  stuck_inputs.limited_accounts = &start->limited;
  stuck_inputs.kimi_limited_accounts = &start->kimi_limited;
  stuck_inputs.current_accounts = &current_accounts;
  stuck_inputs.noted_recently = [&gate, now = in.now](const std::string& id) { return gate.noted_recently(id, now); };
  stuck_inputs.data_dir = data_dir;
  stuck_inputs.clock = &store.clock();

  size_t walked = 0;
  for (const Value& entry : *workflows) {
    if (walked == kMostWalkedWorkflows) break;
    std::optional<std::string> stuck = run_blocking([&] { return is_stuck_workflow(entry, stuck_inputs); });
    if (!stuck) continue;
    ++walked;
    const std::string workflow = entry.find("workflowId")->as_string();
    context.permission_mode_bound = run_blocking([&] { return permission_mode_bound(data_dir, entry); });
    const std::optional<std::string> pool = pool_of(snapshot, *stuck);
    if (!chain_for(store, workflow, pool) && !has_group_chain(snapshot)) continue;

    auto show_job = [program, workflow, limit] { return show_workflow(program, workflow, limit); };
    Result<Value> detail = co_await spawn_blocking(std::move(show_job));
    if (!detail.ok()) {
      gate.note_walked_workflow(workflow, in.now);
      fallback_event("engine_unreadable");
      continue;
    }
    if (serves_board_request(*detail)) {
      gate.note_walked_workflow(workflow, in.now);
      fallback_event("orvane_request");
      continue;
    }
    std::optional<std::string> checkout =
        run_blocking([&] { return find_checkout(*detail, workflow, data_dir, store.clock()); });
    if (!checkout) {
      gate.note_walked_workflow(workflow, in.now);
      fallback_event("no_checkout");
      continue;
    }
    const WalkGroup group = run_blocking([&] { return choose_walk_group(snapshot, pool, *checkout); });
    if (group.ambiguous) fallback_event("group_ambiguous");
    std::optional<Chain> chain = run_blocking([&] { return chain_for(store, workflow, group.group); });
    if (!chain) {
      fallback_event("no_chain");
      continue;
    }
    gate.note_walked_workflow(workflow, in.now);
    context.subscriptions_only = group_is_subscriptions_only(snapshot, group.group, *checkout);
    std::vector<ExecutorRoute> routes =
        agent_fallback_routes(snapshot, chain->executors, stuck, context, start->limited, held, *checkout);
    int64_t subscriptions_refused = 0;
    for (const ExecutorRoute& r : routes) {
      if (!r.route && r.reason == "subscriptions_only") ++subscriptions_refused;
    }
    if (subscriptions_refused > 0) {
      log_event("subscriptions_only", {{"refused", "fallback_step"}, {"count", subscriptions_refused}});
    }
    ExecutorWalk walk{workflow, *checkout, std::move(routes), start->snapshot, in.handovers_open, in.now};
    ExecutorWalkResult result = co_await run_executor_walk(runtime, std::move(walk), budget);
    run_blocking([&] { record_walk_outcome(data_dir, store, workflow, in.now, result); });
  }
  if (walked == 0) gate.defer_fallback_walk(in.now);
}

}  // namespace lanternwick
