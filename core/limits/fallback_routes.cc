#include "core/limits/fallback_routes.h"

#include <algorithm>
#include <array>
#include <compare>
#include <utility>

#include "core/accounts/agent_keys.h"
#include "core/agents/hermes_model.h"
#include "core/organizations/launch_group_check.h"
#include "core/programs/program_lookup.h"
#include "core/rules/group_table.h"

namespace lanternwick {
namespace {

// A setting of this build: where the person gets OpenCode.
constexpr char kOpenCodeSite[] = "https://opencode.ai";

constexpr char kNoOpenRouterModel[] =
    "Choose a model for this launch, or set the key's default model on the API keys page or with lanternwick agents "
    "openrouter model.";
constexpr char kNoCli[] = "The lanternwick command was not found. Install it from Agents, then launch again.";

// No reading counts as this much used.
constexpr double kUnknownUsage = 1000;

ExecutorRoute refused(const Executor& e, std::string reason) { return {e.agent, std::nullopt, std::move(reason)}; }
ExecutorRoute routed(const Executor& e, std::string route) { return {e.agent, std::move(route), {}}; }

// The lowest value wins, the earlier candidate on ties, in the total order of doubles.
template <class T>
struct Lowest {
  std::optional<T> best;
  double value = 0;
  void offer(T candidate, double v) {
    if (!best || std::strong_order(v, value) < 0) {
      best = std::move(candidate);
      value = v;
    }
  }
};

struct Planner {
  const Snapshot& snapshot;
  const std::optional<std::string>& excluded;
  const RouteContext& context;
  const std::set<std::string>& avoid;
  const std::set<std::string>& held;
  const std::optional<std::string>& folder;
  std::set<std::pair<Provider, std::string>> avoided_identities;

  bool is_excluded(const std::string& id) const { return (excluded && *excluded == id) || avoid.contains(id); }

  // The accounts that may serve a Claude Code or Codex executor, in store order.
  bool candidate(const Account& a, Provider wanted, const Executor& e) const {
    if (a.provider != wanted) return false;
    if (e.account_id && a.id != *e.account_id) return false;
    if (!a.enabled) return false;
    if (folder && isolated_organization_check(snapshot, a, *folder)) return false;
    if (const Project* group = find_group(snapshot, a.pool); group && group->off) return false;
    if (is_claude_api_key(a)) return false;
    if (snapshot.assigned_to.contains(a.id)) return false;
    if (is_excluded(a.id) || held.contains(a.id)) return false;
    if (a.identity && avoided_identities.contains({a.provider, *a.identity})) return false;
    return !(context.subscriptions_only && a.kind == AccountKind::api_key);
  }

  ExecutorRoute account_route(const Executor& e) const {
    const Provider wanted = e.agent == "codex" ? Provider::codex : Provider::claude;
    Lowest<std::string> lowest;
    bool any = false;
    for (const Account& a : snapshot.accounts) {
      if (!candidate(a, wanted, e)) continue;
      any = true;
      if (a.usage) {
        lowest.offer(a.id, a.usage->used_percent);
      } else if (!context.require_known_usage) {
        lowest.offer(a.id, kUnknownUsage);
      }
    }
    if (lowest.best) return routed(e, *lowest.best);
    return refused(e, any ? "quota_unknown" : "no_usable_account");
  }

  ExecutorRoute kimi_route(const Executor& e) const {
    Lowest<std::string> lowest;
    bool any = false;
    for (const std::string& id : context.kimi_account_ids) {
      if (e.account_id && id != *e.account_id) continue;
      if (is_excluded(id) || !context.kimi_usable || !context.kimi_usable(id)) continue;
      any = true;
      const double used = context.kimi_used_percent ? context.kimi_used_percent(id) : kUnknownUsage;
      if (!context.require_known_usage || used < kUnknownUsage) lowest.offer(id, used);
    }
    if (lowest.best) return routed(e, *lowest.best);
    return refused(e, any ? "quota_unknown" : "no_usable_account");
  }

  ExecutorRoute plan(const Executor& e) const {
    if (context.disabled_agents.contains(e.agent)) return refused(e, "agent_disabled");
    if (context.permission_mode_bound && e.agent != "codex" && e.agent != "claude-code") {
      return refused(e, "permission_mode");
    }
    if (context.subscriptions_only && executor_spends_tokens(snapshot, e)) return refused(e, "subscriptions_only");
    if (e.agent == "codex" || e.agent == "claude-code") {
      if (context.missing_agents.contains(e.agent)) return refused(e, "not_installed");
      return account_route(e);
    }
    if (e.agent == "hermes" || e.agent == "opencode") {
      if (e.account_id || e.key) return refused(e, "agent_not_automatic_yet");
      const bool ready = e.agent == "hermes" ? context.hermes_ready : context.opencode_ready;
      if (!ready || (excluded && *excluded == e.agent)) return refused(e, "no_usable_account");
      return routed(e, e.agent);
    }
    if (e.agent == "kimi-code") {
      if (e.key) return refused(e, "agent_not_automatic_yet");
      if (e.account_id && std::find(context.kimi_account_ids.begin(), context.kimi_account_ids.end(),
                                    *e.account_id) == context.kimi_account_ids.end()) {
        return refused(e, "agent_not_automatic_yet");
      }
      return kimi_route(e);
    }
    return refused(e, "agent_not_automatic_yet");
  }
};

// The first piece of an OpenRouter agent that is missing; `program`'s message first.
std::optional<std::string> openrouter_agent_missing(const AccountStore& store, std::string_view program,
                                                    std::string_view name, std::string_view site, bool needs_model) {
  if (!find_program(program)) {
    return std::string(name) + " is not installed. Install it from " + std::string(site) + ", then try again.";
  }
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return snapshot.error().message;
  const std::optional<AgentKey> key = saved_openrouter_key(**snapshot);
  if (!key) return missing_agent_key_message("openrouter");
  if (needs_model && !key->model) return std::string(kNoOpenRouterModel);
  if (!locate_cli_binary()) return std::string(kNoCli);
  return std::nullopt;
}

}  // namespace

std::vector<ExecutorRoute> agent_fallback_routes(const Snapshot& snapshot, const std::vector<Executor>& executors,
                                                 const std::optional<std::string>& excluded_route,
                                                 const RouteContext& context,
                                                 const std::set<std::string>& avoid_accounts,
                                                 const std::set<std::string>& held_accounts,
                                                 const std::optional<std::string>& folder) {
  Planner planner{snapshot, excluded_route, context, avoid_accounts, held_accounts, folder, {}};
  for (const Account& a : snapshot.accounts) {
    if (a.identity && planner.is_excluded(a.id)) planner.avoided_identities.emplace(a.provider, *a.identity);
  }
  std::vector<ExecutorRoute> routes;
  routes.reserve(executors.size());
  for (const Executor& e : executors) routes.push_back(planner.plan(e));
  return routes;
}

std::optional<AgentKey> saved_openrouter_key(const Snapshot& snapshot) {
  std::optional<AgentKey> first;
  for (const AgentKey& key : snapshot.agent_keys) {
    if (key.service != "openrouter") continue;
    if (!key.pool) return key;
    if (!first) first = key;
  }
  return first;
}

std::optional<std::string> hermes_missing(const AccountStore& store) {
  return openrouter_agent_missing(store, "hermes", "Hermes", kHermesAddress, false);
}

std::optional<std::string> opencode_missing(const AccountStore& store) {
  return openrouter_agent_missing(store, "opencode", "OpenCode", kOpenCodeSite, true);
}

}  // namespace lanternwick
