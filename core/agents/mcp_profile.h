// MCP profiles: six roles of the task board ("judge", "writer", "coder", "pm", "support", "lead"),
// each narrowing the MCP servers a dispatched Claude Code session may use to those it needs.
// A profile wants a list of server names, built in or replaced by the person's
// "mcp-profiles.json" in the data folder (read, never written). `mcp_profile_settings` then picks
// the servers from the session's own MCP configuration and from Claude Code's user and project
// configurations, carries each in a form that holds no secret of its definition (no "env", no
// "headers", no address that may hold credentials), and reports what it carried, missed and
// refused.
// Thread-safety: no state; any thread. `mcp_profile_wanted` reads a file and blocks; the rest is
// computation on JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace mcp_profile_message {
inline constexpr char kUnknown[] = "Unknown MCP profile. Use one of: judge, writer, coder, pm, support, lead.";
}  // namespace mcp_profile_message

// The profile's built-in wanted list; none when no profile has exactly this name.
std::optional<std::vector<std::string>> parse_mcp_profile(std::string_view name);

// The servers the profile wants for one launch: the member of that name in
// "<data_dir>/mcp-profiles.json" when it is an array of at most 64 names (each 1 to 64 ASCII
// letters, digits, ".", "-" or "_"), else the built-in list. A missing, unreadable, oversized
// (over 65536 bytes) or malformed file is never reported. Fails only for an unknown profile.
Result<std::vector<std::string>> mcp_profile_wanted(std::string_view data_dir, std::string_view profile);

struct McpProfileSettings {
  json::Value servers;  // server name -> carried definition
  json::Value report;   // "carried", "env_dropped", "missing", "role", "skipped", "strict"
};

// The narrowed "mcpServers" of a session and the report on it. `run_servers` is the session's own
// "mcpServers" (carried unchanged, except "lanternwick" unless wanted); `user_config` and
// `project_config` are Claude Code's ".claude.json" and the project's ".mcp.json" (none when
// unreadable). The user's definition of a name comes before the project's; "lead" also tries
// every project server it does not name. Fails only for an unknown profile.
Result<McpProfileSettings> mcp_profile_settings(std::string_view profile, const std::vector<std::string>& wanted,
                                                const std::optional<json::Value>& run_servers,
                                                const std::optional<json::Value>& user_config,
                                                const std::optional<json::Value>& project_config);

}  // namespace lanternwick
