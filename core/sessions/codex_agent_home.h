// What a launch carries from the person's own agent configuration beyond the linked items: the
// trust Codex recorded for the person's own "hooks.json" (repeated for the agent home's link to
// it), and the person's own MCP server named "orvane" (its command and arguments), which every
// launch adds to the session's MCP servers.
// Nothing here stops a launch: every failure gives the empty text or none.
// Thread-safety: no state; any thread. Blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/account_records.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The TOML text of the `hooks.state` entries that the person's Codex "config.toml" keeps for
// their own "hooks.json", keyed anew by the home's "hooks.json" when that is a link to the
// person's; only "enabled" (boolean), "trusted_hash" and "trusted_content_hash" (texts) are
// carried, and only entries that hold "trusted_hash". Empty when there is nothing to carry.
std::string codex_hook_trust(const std::filesystem::path& home, const std::filesystem::path& person_codex);

struct OwnMcpCommand {
  std::string command;  // absolute
  std::vector<std::string> args;
  friend bool operator==(const OwnMcpCommand&, const OwnMcpCommand&) = default;
};

// The person's "orvane" MCP server of the agent's own configuration (Codex's "config.toml",
// Claude Code's ".claude.json"): a local program with an absolute command and text arguments;
// none for a server reached by address, a disabled one, or anything that cannot be read.
std::optional<OwnMcpCommand> own_mcp_command(Provider agent, const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
