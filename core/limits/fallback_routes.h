// The route planner of the fallback: for each executor of a chain, the account (or agent) that
// would take over work, or the word for why the executor is passed over; and the readiness of
// the two agents that run on the OpenRouter key, Hermes and OpenCode, with the person's message
// for the first piece they lack.
// Thread-safety: `agent_fallback_routes` is a pure function of its inputs (the context's tests
// are called on the caller's thread); the readiness checks read the store and search PATH, so
// they block and belong on the blocking bridge.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/account_store.h"

namespace lanternwick {

// What the caller knows around the planner.
struct RouteContext {
  std::vector<std::string> kimi_account_ids;  // the saved Kimi Code accounts, in store order
  std::function<bool(const std::string&)> kimi_usable;
  // The used percent of a Kimi Code account; 1000 or more: no reading.
  std::function<double(const std::string&)> kimi_used_percent;
  std::set<std::string> disabled_agents;
  std::set<std::string> missing_agents;  // agents whose program is not installed
  bool hermes_ready = false;
  bool opencode_ready = false;
  bool require_known_usage = false;
  bool permission_mode_bound = false;  // only Claude Code and Codex may serve
  bool subscriptions_only = false;
};

// One executor's outcome: `route` (an account id, a Kimi Code account id, or "hermes" or
// "opencode") or `reason`, one of "agent_disabled", "permission_mode", "subscriptions_only",
// "agent_not_automatic_yet", "not_installed", "no_usable_account", "quota_unknown".
struct ExecutorRoute {
  std::string agent;
  std::optional<std::string> route;
  std::string reason;  // empty with a route
};

// One outcome per executor, in order. `excluded_route` (the route being replaced) and
// `avoid_accounts` are never chosen, nor accounts of the same provider identity; `held_accounts`
// are kept from Claude Code and Codex executors. With the start's `folder`, a Claude Code or
// Codex account serves only when the organization rules let it launch there.
std::vector<ExecutorRoute> agent_fallback_routes(const Snapshot& snapshot, const std::vector<Executor>& executors,
                                                 const std::optional<std::string>& excluded_route,
                                                 const RouteContext& context,
                                                 const std::set<std::string>& avoid_accounts,
                                                 const std::set<std::string>& held_accounts,
                                                 const std::optional<std::string>& folder);

// The OpenRouter key the Hermes and OpenCode launches use when no group key applies: the
// computer-wide key when one is saved, else the first saved group key; none without any.
std::optional<AgentKey> saved_openrouter_key(const Snapshot& snapshot);

// The message of the first piece Hermes (or OpenCode) lacks, or nothing when it is ready; a store
// that cannot be read gives the store's message.
std::optional<std::string> hermes_missing(const AccountStore& store);
std::optional<std::string> opencode_missing(const AccountStore& store);

}  // namespace lanternwick
