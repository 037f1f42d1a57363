// Whether Claude Code and Codex have the lanternwick MCP server in their own configuration:
// Claude Code's "~/.claude.json" ("mcpServers" holding an object "lanternwick") or, failing that,
// its "~/.claude/settings.json" (an enabled plug-in "lanternwick@<marketplace>"); Codex's
// "config.toml" in its home (a table "mcp_servers.lanternwick"). Also which data folder the
// server registered there runs on, as its arguments name it. The agents' files are only read.
// Thread-safety: no state; any thread. Calls block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json_value.h"

namespace lanternwick {

enum class McpAgent { claude, codex };

// The JSON in the file, read with an ordinary open and at most `limit` + 1 bytes; none when the
// file cannot be opened or read, holds more than `limit` bytes, or is not JSON.
std::optional<json::Value> read_json_capped(const std::filesystem::path& path, uint64_t limit);

// The value of CODEX_HOME that `is_mcp_connected` takes: none when unset or empty.
std::optional<std::filesystem::path> codex_home_variable(const std::function<std::optional<std::string>(const char*)>& env);

// `codex_home` is the value of CODEX_HOME when set; without it Codex's home is "~/.codex".
// Never fails: a missing, oversized or unreadable file is not connected.
bool is_mcp_connected(McpAgent agent, const std::filesystem::path& home,
                      const std::optional<std::filesystem::path>& codex_home);

// The server registered as "lanternwick" in ".claude.json" or Codex's "config.toml".
struct McpServerEntry {
  // The folder its arguments name with "--data-dir DIR" or "--data-dir=DIR"; none when they
  // name none, so that the server runs on the default data folder.
  std::optional<std::string> data_dir;
};

// The entry `is_mcp_connected` finds by name, read for its arguments; none when there is none
// (Claude Code's plug-in is no entry: it runs the plug-in's own command).
std::optional<McpServerEntry> registered_mcp_server(McpAgent agent, const std::filesystem::path& home,
                                                    const std::optional<std::filesystem::path>& codex_home);

}  // namespace lanternwick
