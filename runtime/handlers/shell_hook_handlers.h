// The terminal hook in the running service: applying it at the start (and whenever the wanted
// value changes), the person's switch, the panel's status and the one-time notice of a first
// install. Only a service holding a shell hook context (an installed copy on the default data
// folder) changes terminal settings; every other copy answers the installed-app message.
// Thread-safety: called on the runtime's workers; file work and the installer run through the
// blocking bridge. The context and wanted slots are locked only to copy or replace their value.
#pragma once

#include <memory>
#include <optional>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

// Records `wanted`; with a context, runs the installer (a stored choice wins over `wanted`; files
// the person took the block out of stay as they are), logs "shell_hook", and after a first
// install with no choice stored leaves the notice naming the first organization group the map
// reaches. Reports nothing.
void apply_shell_hooks(RuntimeState& runtime, bool wanted);

// The pending notice {"organization", "group"}; none without a context or without a notice.
std::optional<json::Value> shell_hook_notice_state(const RuntimeState& runtime);

// Removes the pending notice of the service's data folder, with or without a context.
void acknowledge_shell_hook_notice(const RuntimeState& runtime);

// The panel's status: the data folder's part with "can_change", "codex_organizations", "home",
// "organizations" and "unmapped", members in name order. Never fails.
json::Value run_shell_hook_ipc(RuntimeState& runtime);

// Stores the person's choice and applies it; answers the status after the run. Fails with the
// installed-app message (nothing done), the choice file's message (nothing run), or, for on,
// when the hook cannot name its paths (the choice and the run stay).
Result<json::Value> set_shell_hook(RuntimeState& runtime, bool on);

}  // namespace lanternwick
