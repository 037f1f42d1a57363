// The report of the MCP sign-ins every known Claude home holds: per home the servers of its
// credential document's "mcpOAuth" entries, per server address the names and signed-in homes,
// and three findings: "stale_key" (a home with its own sign-in at an address beside an entry
// holding no token), "same_url" (a home knowing one address under several names) and "partial"
// (an address some readable homes are signed in at and others are not). It only reads and
// never holds a token value: names, addresses, yes/no facts and expiry times.
// Thread-safety: no state; any thread. Reads every home's document, so it runs on the bridge.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "core/external/claude_home_credentials.h"

namespace lanternwick {

// {"findings","homes","read","servers","unknown"}, every object's members in key order.
json::Value mcp_homes_report(const std::vector<ClaudeHome>& homes);

// The report over the person's home (unless their own sign-in is off), the homes of the given
// Claude accounts, the group homes and the shell homes.
json::Value run_mcp_homes(const std::filesystem::path& data_dir, const std::vector<std::string>& claude_account_ids);

}  // namespace lanternwick
