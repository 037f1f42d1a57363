// Connection help for one catalog agent and one group: what the person pastes or runs to connect
// an agent they start themselves to Lanternwick's MCP server and to the local provider proxy's
// route for that group. Nothing is written anywhere.
//
// Thread-safety: a pure function of the catalog and its inputs; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// Stands in for the proxy's address when no proxy is known; the person completes it.
inline constexpr char kUnknownProxyAddress[] = "127.0.0.1:<port>";

struct AgentConnectRequest {
  std::string agent;  // a catalog id
  // The group whose proxy route the agent shall use. REQUIRES: a group id (1 to 32 of a-z, 0-9,
  // '_' and '-'): it goes as it is into a command line the person pastes into a shell.
  std::string pool;
  std::optional<std::string> proxy_address;  // host:port of the local proxy; none when unknown
  std::string cli;  // the command-line tool's full path, else "lanternwick"
};

// The connection help of `request.agent`: an object with "agent", "anthropic", "key_command",
// "launch", "level", "mcp", "name", "notes", "openai", "requires", "sources" and "warning"; the
// route blocks only for an agent whose "proxy_ok" is true. Catalog values are copied as they are
// and placeholders are replaced as plain text. Refused only for an agent not in the catalog.
Result<json::Value> run_agent_connect(const json::Value& catalog, const AgentConnectRequest& request);
Result<json::Value> run_agent_connect(const AgentConnectRequest& request);

}  // namespace lanternwick
