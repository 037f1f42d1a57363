// The monitor pass's agent-home upkeep: it keeps the files and tables derived from the store in
// line with it. Every pass it refreshes the proxy's Codex folder groups; when the fingerprint of
// its inputs (the groups and their folders' repositories, the salts, the organizations and Codex
// accounts, the person's agent settings and home items, the placeholder-token choice and
// "launch-route.json") changed since the last completed upkeep, it scrubs saved API keys from
// the account homes, binds the group folders for Claude Code, publishes the proxy's route tables
// (`route_tables`: from the store as it is then, so a change an operation published meanwhile
// stays) and its folder bindings, makes the shell homes and "map.json", and lets the terminal
// hooks follow the map.
// Events: "key_homes_scrubbed", "claude_binding", "shell_homes".
// Thread-safety: runs on the monitor's task; its file work goes through the blocking bridge under
// the runtime's upkeep lock, and no other lock is held across a wait.
#pragma once

#include <string>

#include "async/async_runtime.h"
#include "core/shell/shell_homes.h"
#include "proxy/proxy_cells.h"
#include "runtime/monitor/pass_context.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// What the upkeep needs of the running proxy.
struct AgentHomeProxy {
  std::string address;  // "127.0.0.1:<port>"
  std::string token;
  ProxyCells cells;
};

// One upkeep with the given proxy and the person's sources; its events go to `log` (the
// process's log when none is given).
Task<void> keep_agent_homes(RuntimeState& runtime, const AgentHomeProxy& proxy, const ShellHomeSources& sources,
                            EventLog* log = nullptr);

// The pass's step: the proxy and sources of the running service; nothing without a proxy.
Task<bool> agent_homes_step(PassContext& pass);

}  // namespace lanternwick
