// The answer of `agent_connect`: the connection help of one catalog agent for one group, with the
// address of the local proxy and the path of the command-line tool found here.
// Thread-safety: reads the runtime state through its own locks and blocks on the file system (run
// it through the bridge). Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/store/account_store.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// Where agents reach the local proxy: `bound` (the running proxy's host:port) when given, else
// "127.0.0.1:" and the port of the data folder's proxy record, else none. A missing or unreadable
// record counts as none.
std::optional<std::string> agents_proxy_address(const std::optional<std::string>& bound,
                                                const std::filesystem::path& data_dir);

// The connection help of `agent` for the group `pool`, every object's members in ascending byte
// order. `runtime` is null without the running service. Claude Code gets the group's own route,
// whose capability a key command prints (`agent_key` with the group; in the pay-per-token group
// once a folder routes to it); the command lines name the data folder when it is not the default
// one. Refuses a pool that is not a group id (it goes into command lines the person pastes into a
// shell), one that names no group here ("default" aside) and an agent not in the catalog.
Result<json::Value> agent_connect_answer(const RuntimeState* runtime, const AccountStore& store,
                                         const std::filesystem::path& data_dir, const std::string& agent,
                                         const std::string& pool);

}  // namespace lanternwick
