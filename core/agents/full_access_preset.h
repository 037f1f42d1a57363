// Which full-access preset applies to one start of an agent: the catalog's "full_access" entry,
// unless the start's own arguments already decide about permissions or the person has chosen that
// agents ask first ("permissions": "ask" in "agents-settings.json", one choice for every agent).
// Thread-safety: any thread; the preset table is built once and read-only, the settings are read
// afresh on each call that gets that far.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agent_catalog.h"

namespace lanternwick {

// The agent's preset, or none: no preset in the catalog, an own argument that equals one of the
// preset's `named` flags or begins with it and "=", or agents set to ask first. Unreadable agent
// settings count as no choice. Never fails.
std::optional<FullAccess> full_access_preset(std::string_view data_dir, std::string_view agent_id,
                                             const std::vector<std::string>& own_args);

// The arguments of Claude Code's preset for a start with no arguments of its own; empty when none
// applies.
std::vector<std::string> claude_full_access_args(std::string_view data_dir);

}  // namespace lanternwick
