// The fallback chain operations: `set_chain` (a preset or a list of agents, checked against the
// agent catalog, then stored by `run_set_chain`) and `chains` (the stored chains, the one that
// applies, the presets, per stored chain whether each executor could take over work now, and the
// newest records of the fallback walks).
// Answer objects keep their keys in ascending byte order.
// Thread-safety: any thread; the handlers take the store's locks through the store's own
// operations and hold none across a call. `run_chains` reads files and searches PATH, so it
// belongs on the blocking bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace chain_message {
inline constexpr char kPresetAndAgents[] = "Give a preset or a list of agents, not both.";
inline constexpr char kUnknownPreset[] = "Unknown preset.";
inline constexpr char kNotInChain[] =
    " cannot take over a workflow: an agent in a chain loads MCP servers and takes a prompt without a person "
    "(lanternwick agents list).";
inline constexpr char kTooMany[] = "A chain holds at most 8 agents.";
inline constexpr char kNotWorkflowId[] = "Not a workflow id: it looks like wf_ and 16 hex digits.";
inline constexpr char kAccountNotInGroup[] =
    "This account does not serve this group. Pin one of the group's own accounts, or leave the step on any account "
    "with room.";
inline constexpr char kTwice[] = "The same agent and account appear twice in the chain.";
}  // namespace chain_message

// The executors `set_chain` hands to `run_set_chain`: the preset's (when one is named and no
// executor is given), runner names renamed to catalog ids, each agent one that `catalog` lets
// into a chain (it loads MCP servers and has a headless form).
Result<std::vector<Executor>> prepare_chain_executors(const op::SetChain& request, const json::Value& catalog);

// Replaces the scope's chain with `executors` (an empty list clears it) and answers
// {"chain": the stored chain or null}. Every refusal leaves the store unchanged.
Result<json::Value> run_set_chain(AccountStore& store, const ChainScope& scope, const std::vector<Executor>& executors);

// What the `chains` answer needs from around the store.
struct ChainsInputs {
  // The agents the agent settings switch off; none when the settings could not be read.
  std::optional<std::set<std::string>> disabled_agents;
  // The accounts the service treats as limited now, and those whose sign-in a provider refused.
  std::set<std::string> limited_accounts;
  std::set<std::string> sign_in_required;
  bool limits_known = false;  // the service's runtime state was at hand
  std::function<bool(std::string_view agent)> agent_installed;
  std::function<bool(const std::string& kimi_account)> kimi_usable;
  std::function<double(const std::string& kimi_account)> kimi_used_percent;
};

// The inputs as this build has them: the agent settings of `data_dir`, limits and refused sign-ins
// from the running service (none without it), the program search, and no Kimi Code account
// usable yet (figures unknown).
ChainsInputs gather_chains_inputs(RuntimeState* runtime, AccountStore& store, const std::filesystem::path& data_dir);

// The `chains` answer for `request` (workflow, pool, folder). Fails only when the store cannot be
// read.
Result<json::Value> run_chains(const AccountStore& store, const std::filesystem::path& data_dir,
                               const op::Chains& request, const ChainsInputs& inputs);

}  // namespace lanternwick
