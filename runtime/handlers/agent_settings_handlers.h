// The answers of the agent settings operations: the agents overview (every catalog agent with its
// state on this computer, the settings and the agent dispatched work goes to) and the three
// changes of "agents-settings.json". Every answer's objects list their keys in ascending byte
// order.
// Thread-safety: any thread; every call blocks on the file system (run it through the bridge).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The default model of the store's OpenRouter key that belongs to no group; none when there is no
// such key, it has no model, or the store cannot be read.
std::optional<std::string> saved_openrouter_model(const AccountStore& store);

// The overview, with `model` filled into the command lines of the agents that run on the
// OpenRouter key, and each agent's "permissions": how its starts stand ("bypass", "ask", "ask
// (running as root)", or null without a preset). Fails only with the settings file's reading
// message. Its "revision" is the first 8 bytes, in hexadecimal, of the SHA-256 of [default,
// default_ready, dispatch_agent, agents, permissions] as compact JSON: equal overviews give equal
// revisions, and the file's time and the installed count are left out.
Result<json::Value> agents_overview_report(std::string_view data_dir, const std::optional<std::string>& model,
                                           const platform::EnvLookup& env = platform::process_env);

// {"agent", "default", "enabled"}: the request and the default after the change.
Result<json::Value> agent_enable_answer(std::string_view data_dir, const std::string& agent, bool enabled);
// {"default"}: the default after the change.
Result<json::Value> agent_default_answer(std::string_view data_dir, const std::optional<std::string>& agent);
// {"permissions"}: the mode as given.
Result<json::Value> agent_permissions_answer(std::string_view data_dir, const std::string& mode);

}  // namespace lanternwick
