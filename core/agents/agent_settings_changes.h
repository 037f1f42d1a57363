// The person's changes to the agent settings: switching an agent on or off for taking over work,
// choosing or clearing the default agent, and choosing full access or asking; with the check an
// agent passes before it becomes the default. Each change reads "agents-settings.json", changes
// the record and writes it whole; a file that cannot be read stops every change with its reading
// message, so a damaged file is never overwritten. Changes are not serialized with each other:
// they come from the person one at a time.
// Thread-safety: any thread may call; every call blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/agents/agent_settings.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace agent_settings_message {
inline constexpr char kNotInCatalog[] = "No such agent in the catalog. Run lanternwick agents list.";
inline constexpr char kCannotHandOver[] =
    "Lanternwick cannot hand work to this agent yet, so it cannot be the default.";
inline constexpr char kDisabled[] =
    "This agent is disabled for taking over work. Enable it on the Agents page, then try again.";
inline constexpr char kNotInstalled[] = "This agent is not installed on this computer. Install it, then press Refresh.";
inline constexpr char kChooseMode[] = "Choose bypass or ask.";
}  // namespace agent_settings_message

// The agents handed-over work can go to: "claude-code", "codex", "hermes", "opencode" and
// "kimi-code", compared exactly.
bool is_handover_agent(std::string_view agent_id);

// Where the program a catalog entry names as its "binary" (a non-empty text) is found by the
// program search; none otherwise.
std::optional<std::filesystem::path> agent_config_program(const json::Value& catalog_entry,
                                                        const platform::EnvLookup& env = platform::process_env);

// Whether `agent_id` may become the default agent, checked in this order: it is in the catalog,
// it can take handed-over work, the settings can be read (their message unchanged), it is not
// switched off, and its program is installed.
Status check_default_agent(std::string_view data_dir, std::string_view agent_id,
                           const platform::EnvLookup& env = platform::process_env);

// Switches a catalog agent on or off for taking over work; switching off the default agent
// clears the default. Switching on checks neither installation nor handover. Gives the settings
// as written.
Result<AgentSettings> set_agent_enabled(std::string_view data_dir, std::string_view agent_id, bool enabled);

// Makes `agent_id` the default agent once check_default_agent passes; none clears the default
// without a check. Gives the settings as written.
Result<AgentSettings> set_default_agent(std::string_view data_dir, const std::optional<std::string>& agent_id,
                                        const platform::EnvLookup& env = platform::process_env);

// "ask" stores asking; "bypass" removes the stored choice (full access is its absence); any other
// text, other letter cases included, is refused and nothing is written.
Result<AgentSettings> set_agent_permissions(std::string_view data_dir, std::string_view mode);

}  // namespace lanternwick
