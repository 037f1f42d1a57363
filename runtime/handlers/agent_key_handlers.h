// The answers of the agent-key operations: the agents' key of the local proxy, or a group's
// own capability (`agent_key`), and
// the saved API keys of the services paid per token ("openrouter", "zai"): `agent_keys`,
// `agent_key_set`, `agent_key_model`, `agent_key_remove`, `agent_key_value` and
// `agent_key_status`. Only `agent_key` and `agent_key_value` answer a secret; every other answer
// leaves out the key and its credential item. Answer objects keep their keys in ascending order.
// Thread-safety: the synchronous answers block on the store and the credential storage (run them
// through the bridge); `agent_key_status_answer` runs on any loop and bridges its blocking parts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "async/task_context.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/operations/operation.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

inline constexpr char kNoProxyToken[] = "Start the desktop app or 'lanternwick serve' once first.";

// The refusal of a group id that names no group here.
std::string no_such_group(const std::string& pool);

// {"key": the agents' key} of the running proxy's token, else of "proxy.json"'s. With `pool`, the
// key is the capability of the group's own route instead, which the proxy admits from Claude Code
// and Codex alike: that of its folder `group_route_folder` names (the one a first routed folder's
// ".claude/settings.local.json" carries, when Claude Code's route has one). A group none of
// whose folders routes to it has none.
Result<json::Value> agent_key_answer(const RuntimeState* runtime, const AccountStore& store,
                                     const std::filesystem::path& data_dir, const std::optional<std::string>& pool);

Result<json::Value> agent_keys_answer(const AccountStore& store, const std::string& service);
Result<json::Value> agent_key_set_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                         const op::AgentKeySet& request);
Result<json::Value> agent_key_model_answer(AccountStore& store, const op::AgentKeyModel& request);
Result<json::Value> agent_key_remove_answer(AccountStore& store, const std::filesystem::path& data_dir,
                                            const op::AgentKeyRemove& request);
// With a slot, the key saved in exactly that slot; without one, the key that serves the folder.
Result<json::Value> agent_key_value_answer(AccountStore& store, const op::AgentKeyValue& request);

// Whether a key is saved in the slot and, when `credit` is asked, what its provider reports.
Task<Result<json::Value>> agent_key_status_answer(std::shared_ptr<AccountStore> store, op::AgentKeyStatus request,
                                                  TaskContext context);

}  // namespace lanternwick
