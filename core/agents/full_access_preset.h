// Which full-access preset applies to one start of an agent: the catalog's "full_access" entry,
// unless the start's own arguments already decide about permissions, the person has chosen that
// agents ask first ("permissions": "ask" in "agents-settings.json", one choice for every agent),
// or the agent refuses its preset for the user the starts run as (Claude Code refuses
// "--dangerously-skip-permissions" under root, and so asks).
// Thread-safety: any thread; the preset table is built once and read-only, the settings are read
// afresh on each call that gets that far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agent_catalog.h"
#include "core/agents/agent_settings.h"
#include "platform/process_facts.h"

namespace lanternwick {

// The agent's preset, or none: no preset in the catalog, an own argument that equals one of the
// preset's `named` flags or begins with it and "=", Claude Code started by root (`user` 0), or
// agents set to ask first. Unreadable agent settings count as no choice. Never fails.
std::optional<FullAccess> full_access_preset(std::string_view data_dir, std::string_view agent_id,
                                             const std::vector<std::string>& own_args,
                                             uint32_t user = platform::effective_user_id());

// The arguments of Claude Code's preset for a start with no arguments of its own; empty when none
// applies.
std::vector<std::string> claude_full_access_args(std::string_view data_dir,
                                                 uint32_t user = platform::effective_user_id());

// How the starts of one agent stand, as the person reads it: "bypass" (its preset applies), "ask"
// (the person's choice) or "ask (running as root)"; none for an agent without a preset.
std::optional<std::string> full_access_standing(const AgentSettings& settings, std::string_view agent_id,
                                                uint32_t user = platform::effective_user_id());

}  // namespace lanternwick
