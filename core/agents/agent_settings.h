// The person's choices about the catalog's agents, kept in the data folder's
// "agents-settings.json": the default agent (where handed-over, continued and dispatched work
// goes), the agents switched off for taking over work, and whether agents start with full access
// or ask the person before acting. A missing file is the ordinary state of a new installation:
// every agent enabled, no default, full access.
//
// Written form: compact JSON, keys in the order "default" (null when none), "disabled" (always),
// "permissions" (only when set), e.g. {"default":"codex","disabled":["kimi-code"],"permissions":"ask"}.
// The reader takes what the file holds and enforces none of the writers' invariants (a disabled
// id is never the default; the list is sorted without duplicates; permissions is absent or
// "ask"); it also reads the array form [default, disabled, permissions].
//
// Every reader calls `read_agent_settings` itself each time it needs the settings; nothing is
// cached. Thread-safety: any thread may call; both calls block on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kAgentSettingsFileName[] = "agents-settings.json";

// The one message of every failure to read the file.
inline constexpr char kAgentSettingsUnreadable[] =
    "Agent settings (agents-settings.json) could not be read. Delete agents-settings.json, then restore a "
    "backup to get the settings back, or leave it deleted to start over with every agent enabled and no "
    "default.";

struct AgentSettings {
  std::optional<std::string> default_agent;  // "default" in the file
  std::vector<std::string> disabled;
  // "ask" when agents must ask before acting; none means full access ("bypass").
  std::optional<std::string> permissions;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

// True only when `permissions` is exactly "ask": any other text, a hand-written "bypass" included,
// means full access.
bool agents_ask_first(const AgentSettings& settings);

// The data folder's settings: the defaults when nothing is at the path (the file is not created),
// else the file read as a private file of at most 4096 bytes, never through a symbolic link.
// Any failure is kAgentSettingsUnreadable.
Result<AgentSettings> read_agent_settings(std::string_view data_dir);

// The record in its written form.
std::string agent_settings_json(const AgentSettings& settings);

// Replaces the whole file through the private write (a reader sees the old or the new file); a
// failure is that write's message, the old file kept.
Status write_agent_settings(std::string_view data_dir, const AgentSettings& settings);

}  // namespace lanternwick
