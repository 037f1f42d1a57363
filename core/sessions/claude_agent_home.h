// Filling an agent home (the folder CLAUDE_CONFIG_DIR names for one session) with what the person
// set up for themselves, without their secrets: links to their instructions, skills, commands,
// agents, output styles, plugins and hooks; whether they already trusted the launch folder; their
// MCP server sign-ins carried into the home's credential document; and the home's "settings.json"
// built from theirs with every secret-like key left out.
// No step here stops a launch: each one skips what it cannot do.
// Thread-safety: no state; any thread. Every call blocks on the file system, so asynchronous code
// runs these through the blocking bridge.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The person's items linked into a Claude Code home, and into a Codex home.
inline constexpr std::array<const char*, 7> kClaudeHomeItems = {"CLAUDE.md",     "skills",  "commands", "agents",
                                                                "output-styles", "plugins", "hooks"};
inline constexpr std::array<const char*, 2> kCodexHomeItems = {"AGENTS.md", "hooks.json"};

// Settings keys never carried from the person's "settings.json".
inline constexpr std::array<const char*, 7> kUncarriedSettingsKeys = {
    "env", "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper", "forceLoginMethod",
    "forceLoginOrgUUID"};

// Links each item the person has into the home, pointing at the person's path. A link to the right
// place stays; a link elsewhere is replaced; a real "skills" or "plugins" folder (when the
// person's is a folder) is moved aside to "<name>.before-lanternwick" (then "-1" … "-99") to make
// room; any other file or folder stays. Nothing is linked when the home is the person's folder.
void link_home_items(const std::filesystem::path& home, const std::filesystem::path& person,
                     const std::vector<std::string>& names);

// True when the person's ".claude.json" (in their folder, else beside a folder named ".claude")
// records "hasTrustDialogAccepted": true for the working folder or one of its parents.
bool inherits_folder_trust(const std::filesystem::path& working_folder, const std::filesystem::path& person);

// The outcome of carrying MCP sign-ins into a home: how many were carried, or the failure.
struct McpCarryOutcome {
  int carried = 0;
  bool failed = false;
};

// Copies the fresh MCP sign-ins of every known Claude home into the agent home's credential
// document and logs "mcp_sign_ins" ("carried" above 0, or "error" "too_large" or "write"). A
// document refused as too large is remembered in "keychain-too-large.json" as item "launch" during
// "launch_copy", stamped with `version`; a carry of one or more sign-ins forgets that item's
// records. `now_unix_ms` is the current time; it counts in whole seconds (0 before the epoch).
McpCarryOutcome carry_mcp_sign_ins(std::string_view data_dir, const std::filesystem::path& home, int64_t now_unix_ms,
                                   std::string_view version, const platform::EnvLookup& env = platform::process_env);

// The entries of the JSON object in the file without the named keys and without every key whose
// lower-case form holds "key", "token", "secret", "password", "auth", "credential" or "cookie".
// An empty object when the file is missing, larger than 1 MiB, unreadable or not an object.
json::Value read_filtered_settings(const std::filesystem::path& file, const std::vector<std::string>& names);

// An agent home's "settings.json": the person's filtered settings, "cleanupPeriodDays" 90 unless
// they chose one, Claude's connectors, skill and plugin sync and remote control off, and `env`
// when given.
json::Value agent_settings_json(const std::optional<std::filesystem::path>& person,
                                const std::optional<json::Value>& env);

// Adds this computer's chosen Claude model as "model" unless the settings name one.
void add_claude_model_setting(std::string_view data_dir, json::Value& settings);

}  // namespace lanternwick
