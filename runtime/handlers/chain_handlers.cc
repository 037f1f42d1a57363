#include "runtime/handlers/chain_handlers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "core/kimi/kimi_homes.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/chain_lookup.h"
#include "core/agents/agent_catalog.h"
#include "core/agents/agent_programs.h"
#include "core/agents/agent_settings.h"
#include "core/agents/agent_settings_changes.h"
#include "core/limits/limit_evidence.h"
#include "core/usage/rotation.h"
#include "core/limits/fallback_routes.h"
#include "core/limits/fallback_walk_records.h"
#include "core/limits/spend_file.h"
#include "core/limits/walk_checkout.h"
#include "core/log/event_log.h"
#include "core/organizations/group_changes.h"
#include "core/rules/event_history.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/rules/record_validators.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/operations/reply_records.h"
#include "runtime/state/runtime_sets.h"

namespace lanternwick {
namespace {

struct Preset {
  std::string_view id;
  std::array<std::string_view, 4> agents;
};
constexpr std::array<Preset, 1> kPresets = {{{"subscriptions-first", {"claude-code", "codex", "kimi-code", "hermes"}}}};

constexpr size_t kMostExecutors = 8;
constexpr size_t kChainsWalks = 20;  // the newest walk records the listing shows
constexpr size_t kAgentInMessage = 40;

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

// The catalog record's "name", or null.
json::Value catalog_name(const json::Value& catalog, std::string_view agent) {
  const std::optional<json::Value> entry = find_catalog_agent(catalog, agent);
  const json::Value* name = entry ? entry->find("name") : nullptr;
  return name && name->is_string() ? *name : json::Value();
}

bool allowed_in_chain(const json::Value& catalog, std::string_view agent) {
  const std::optional<json::Value> entry = find_catalog_agent(catalog, agent);
  if (!entry) return false;
  const json::Value* mcp = entry->find("mcp");
  const json::Value* supported = mcp && mcp->is_object() ? mcp->find("supported") : nullptr;
  const json::Value* headless = entry->find("headless");
  return supported && supported->is_bool() && supported->as_bool() && headless && headless->is_string();
}

json::Value presets_value(const json::Value& catalog) {
  json::Value::Items presets;
  for (const Preset& preset : kPresets) {
    json::Value::Items agents;
    for (std::string_view agent : preset.agents) {
      agents.push_back(json::Value::object({{"agent", text(agent)}, {"name", catalog_name(catalog, agent)}}));
    }
    presets.push_back(json::Value::object({{"agents", json::Value::array(std::move(agents))}, {"id", text(preset.id)}}));
  }
  return json::Value::array(std::move(presets));
}

std::string scope_label(const ChainScope& scope) {
  switch (scope.kind) {
    case ChainScope::Kind::machine: return "machine";
    case ChainScope::Kind::project: return "project:" + scope.name;
    case ChainScope::Kind::workflow: return "workflow:" + scope.name;
  }
  return {};
}

bool names_agent(const Snapshot& snapshot, std::string_view agent) {
  return std::any_of(snapshot.chains.begin(), snapshot.chains.end(), [&](const Chain& chain) {
    return std::any_of(chain.executors.begin(), chain.executors.end(),
                       [&](const Executor& e) { return e.agent == agent; });
  });
}

// Everything the readiness rows of all chains share.
struct Readiness {
  const Snapshot& snapshot;
  const ChainsInputs& inputs;
  const json::Value& catalog;
  RouteContext context;

  // "state", "reason" and the members of a ready row, by the first rule that applies.
  void decide(json::Value::Members& row, const Executor& e, const ExecutorRoute& route) const {
    auto state = [&](std::string_view s, std::optional<std::string_view> reason) {
      row.push_back({"state", text(s)});
      row.push_back({"reason", reason ? text(*reason) : json::Value()});
    };
    if (!inputs.disabled_agents) return state("skipped", "agent_settings_unreadable");
    if (e.key) {
      row.push_back({"key", text(*e.key)});
      return state("not_automatic", "key_pinned");
    }
    if (!is_handover_agent(e.agent)) return state("not_automatic", "agent_not_automatic_yet");
    if (inputs.disabled_agents->contains(e.agent)) return state("skipped", "agent_disabled");
    if (!inputs.agent_installed(e.agent)) return state("not_installed", std::nullopt);
    if (!route.route) {
      const bool needs_sign_in = route.reason == "no_usable_account" && e.account_id &&
                                 inputs.sign_in_required.contains(*e.account_id);
      return state("skipped", needs_sign_in ? "sign_in_required" : route.reason);
    }
    state("ready", std::nullopt);
    if (e.agent == "hermes" || e.agent == "opencode") {
      const std::optional<AgentKey> key = saved_openrouter_key(snapshot);
      row.push_back({"paid", json::Value::boolean(true)});
      row.push_back({"key_scope", key ? text(key->pool ? "group" : "machine") : json::Value()});
      row.push_back({"spend", json::Value()});
      return;
    }
    const std::string& id = *route.route;
    row.push_back({"account_id", text(id)});
    if (const Account* account = find_account(snapshot, id)) {
      if (!account->label.empty()) row.push_back({"account_label", text(account->label)});
      row.push_back({"paid", json::Value::boolean(account->kind == AccountKind::api_key)});
      return;
    }
    for (const KimiAccount& kimi : snapshot.kimi_accounts) {
      if (kimi.id != id) continue;
      if (!kimi.label.empty()) row.push_back({"account_label", text(kimi.label)});
      return;
    }
  }

  json::Value rows(const Chain& chain) const {
    RouteContext chain_context = context;
    chain_context.subscriptions_only =
        chain.scope.kind == ChainScope::Kind::project &&
        std::find(snapshot.subscriptions_only.begin(), snapshot.subscriptions_only.end(), chain.scope.name) !=
            snapshot.subscriptions_only.end();
    const std::vector<ExecutorRoute> routes =
        agent_fallback_routes(snapshot, chain.executors, std::nullopt, chain_context, inputs.limited_accounts, {},
                              std::nullopt);
    json::Value::Items rows;
    for (size_t i = 0; i < std::min(routes.size(), chain.executors.size()); ++i) {
      const Executor& e = chain.executors[i];
      json::Value::Members row = {
          {"agent", text(e.agent)},
          {"runner_kind", text(runner_kind_of(e.agent))},
          {"name", catalog_name(catalog, e.agent)},
          {"containment", text(e.agent == "claude-code" || e.agent == "codex" ? "asks" : "none")},
      };
      decide(row, e, routes[i]);
      const bool paid_set = std::any_of(row.begin(), row.end(), [](const json::Member& m) { return m.key == "paid"; });
      if (!paid_set) row.push_back({"paid", json::Value::boolean(false)});
      rows.push_back(sorted_object(std::move(row)));
    }
    return json::Value::array(std::move(rows));
  }
};

json::Value readiness_value(const AccountStore& store, const Snapshot& snapshot, const ChainsInputs& inputs,
                            const json::Value& catalog) {
  if (snapshot.chains.empty()) return json::Value::object();
  Readiness readiness{snapshot, inputs, catalog, {}};
  RouteContext& context = readiness.context;
  for (const KimiAccount& kimi : snapshot.kimi_accounts) context.kimi_account_ids.push_back(kimi.id);
  context.kimi_usable = inputs.kimi_usable;
  context.kimi_used_percent = inputs.kimi_used_percent;
  if (inputs.disabled_agents) context.disabled_agents = *inputs.disabled_agents;
  context.hermes_ready = names_agent(snapshot, "hermes") && !hermes_missing(store);
  context.opencode_ready = names_agent(snapshot, "opencode") && !opencode_missing(store);
  // Of two chains with one label the later one stays.
  json::Value::Members members;
  for (const Chain& chain : snapshot.chains) members.push_back({scope_label(chain.scope), readiness.rows(chain)});
  return sorted_object(std::move(members));
}

// The group of the asked folder as a start there would take it (the asked pool when the folder is
// in it or in no group, else the folder's only group, else the one the folder rules choose), or
// the asked pool without a folder.
std::optional<std::string> asked_group(const Snapshot& snapshot, const op::Chains& request) {
  if (!request.folder) return request.pool;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(*request.folder, ec);
  const std::string folder = ec ? *request.folder : canonical.string();
  return choose_walk_group(snapshot, request.pool, folder).group;
}

bool same_executor(const Executor& a, const Executor& b) {
  return a.agent == b.agent && a.account_id == b.account_id && a.key == b.key;
}

Status check_chain(const Snapshot& s, const ChainScope& scope, const std::vector<Executor>& executors) {
  if (scope.kind == ChainScope::Kind::project && !find_group(s, scope.name)) return Error{group_message::kNotFound};
  if (scope.kind == ChainScope::Kind::workflow && !is_workflow_id(scope.name)) {
    return Error{chain_message::kNotWorkflowId};
  }
  const bool project = scope.kind == ChainScope::Kind::project;
  if (project && std::find(s.subscriptions_only.begin(), s.subscriptions_only.end(), scope.name) !=
                     s.subscriptions_only.end()) {
    for (const Executor& e : executors) {
      if (executor_spends_tokens(s, e)) return Error{kSubscriptionsOnlyRefusal};
    }
  }
  for (const Executor& e : executors) {
    LW_RETURN_IF_ERROR(check_executor(s, e));
    if (!project || !e.account_id) continue;
    const Account* account = find_account(s, *e.account_id);
    if (account && !account_serves_group(s, *account, scope.name)) return Error{chain_message::kAccountNotInGroup};
  }
  for (size_t i = 0; i < executors.size(); ++i) {
    for (size_t j = i + 1; j < executors.size(); ++j) {
      if (same_executor(executors[i], executors[j])) return Error{chain_message::kTwice};
    }
  }
  return {};
}

}  // namespace

ChainsInputs gather_chains_inputs(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir) {
  ChainsInputs inputs;
  if (auto settings = read_agent_settings(data_dir.string()); settings.ok()) {
    inputs.disabled_agents.emplace(settings->disabled.begin(), settings->disabled.end());
  }
  if (runtime) {
    const int64_t now = store.clock().unix_now_secs();
    inputs.limited_accounts = locked_text_set_a(runtime->limit_evidence().limited, now);
    merge_text_set(inputs.limited_accounts, copy_store_side_table(store));
    for (std::string& id : runtime->seen_credentials()->collect_ended_sign_ins(store)) {
      inputs.sign_in_required.insert(std::move(id));
    }
    inputs.limits_known = true;
  }
  const json::Value catalog = parse_agent_catalog();
  inputs.agent_installed = [catalog](std::string_view agent) { return check_agent_binary(catalog, agent); };
  // Kimi Code accounts: those a session may start on and the book does not hold out of quota,
  // ranked by their peak share (0 for every account without the service, which keeps no book).
  std::shared_ptr<RuntimeState> state = runtime ? runtime->shared_from_this() : nullptr;
  AccountStore* accounts = &store;
  inputs.kimi_usable = [state, accounts, data_dir](const std::string& id) {
    const int64_t now = accounts->clock().unix_now_secs();
    if (kimi_start_check(data_dir, *accounts, id, KimiSettings{}, accounts->clock())) return false;
    return !state || !kimi_account_held(state->kimi_usage(), id, now);
  };
  inputs.kimi_used_percent = [state](const std::string& id) {
    return state ? kimi_account_figure(state->kimi_usage(), id) : 0.0;
  };
  return inputs;
}

Result<std::vector<Executor>> prepare_chain_executors(const op::SetChain& request, const json::Value& catalog) {
  std::vector<Executor> executors = request.executors;
  if (request.preset) {
    if (!executors.empty()) return Error{chain_message::kPresetAndAgents};
    const auto preset = std::find_if(kPresets.begin(), kPresets.end(),
                                     [&](const Preset& p) { return p.id == *request.preset; });
    if (preset == kPresets.end()) return Error{chain_message::kUnknownPreset};
    for (std::string_view agent : preset->agents) executors.push_back(Executor{std::string(agent), {}, {}});
  }
  for (Executor& e : executors) e.agent = std::string(catalog_id_of_runner(e.agent));
  for (const Executor& e : executors) {
    if (!allowed_in_chain(catalog, e.agent)) {
      return Error{utf8_first_characters(e.agent, kAgentInMessage) + chain_message::kNotInChain};
    }
  }
  return executors;
}

Result<json::Value> run_set_chain(AccountStore& store, const ChainScope& scope, const std::vector<Executor>& executors) {
  if (executors.size() > kMostExecutors) return Error{chain_message::kTooMany};
  std::optional<Chain> stored;
  Status outcome = [&]() -> Status {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot s = clone_snapshot(guard.committed());
    LW_RETURN_IF_ERROR(check_chain(s, scope, executors));
    std::erase_if(s.chains, [&](const Chain& c) { return c.scope == scope; });
    if (!executors.empty()) {
      Chain chain = new_chain(executors, scope, store.clock());
      chain.updated_at = std::max<int64_t>(chain.updated_at, 0);
      stored = chain;
      push_chain(s, std::move(chain));
    }
    push_event(s, "fallback_chain", std::nullopt, stored ? "set" : "cleared", store.clock());
    return commit_snapshot(guard, std::move(s));
  }();
  if (!outcome.ok()) {
    if (outcome.error().message == kSubscriptionsOnlyRefusal) {
      log_event("subscriptions_only", {{"refused", "chain_set"}});
    }
    return outcome.error();
  }
  json::Value chain;
  if (stored) {
    LW_ASSIGN_OR_RETURN(chain, chain_value(*stored));
  }
  return sorted_object({{"chain", std::move(chain)}});
}

namespace {

// The newest records of the fallback walks, oldest first, each with its keys in ascending order
// (the journal keeps the record's own order).
json::Value walks_value(const std::filesystem::path& data_dir) {
  json::Value::Items walks;
  for (const FallbackWalk& walk : read_fallback_walks(data_dir, kChainsWalks)) {
    walks.push_back(sort_all_objects(fallback_walk_value(walk)));
  }
  return json::Value::array(std::move(walks));
}

}  // namespace

Result<json::Value> run_chains(const AccountStore& store, const std::filesystem::path& data_dir,
                               const op::Chains& request, const ChainsInputs& inputs) {
  LW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> snapshot, read_store(store));
  LW_ASSIGN_OR_RETURN(std::optional<Chain> effective,
                      find_chain_for_start(store, request.workflow, asked_group(*snapshot, request)));
  const json::Value catalog = parse_agent_catalog();
  json::Value readiness = readiness_value(store, *snapshot, inputs, catalog);
  const Result<SpendFile> spend = load_spend_file(data_dir);
  json::Value last_handover;
  if (spend.ok() && spend->last_handover) last_handover = last_handover_value(*spend->last_handover);
  json::Value::Items groups;
  for (const std::string& pool : snapshot->subscriptions_only) groups.push_back(text(pool));
  LW_ASSIGN_OR_RETURN(json::Value chains, chain_list_value(snapshot->chains));
  json::Value effective_chain;
  if (effective) {
    LW_ASSIGN_OR_RETURN(effective_chain, chain_value(*effective));
  }
  return sorted_object({
      {"ceilings_unreadable", json::Value::boolean(!spend.ok())},
      {"chains", std::move(chains)},
      {"effective", std::move(effective_chain)},
      {"last_handover", std::move(last_handover)},
      {"limits_known", json::Value::boolean(inputs.limits_known)},
      {"presets", presets_value(catalog)},
      {"readiness", std::move(readiness)},
      {"subscriptions_only", json::Value::array(std::move(groups))},
      {"walks", walks_value(data_dir)},
  });
}

}  // namespace lanternwick
