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

// The group's own Claude Code route, which an agent the provider allows on a subscription takes in
// place of the agents' key: the variables of the route block a group folder's Claude Code
// settings carry, beside the base address.
struct OwnRoute {
  std::string auth_token;  // ANTHROPIC_AUTH_TOKEN
  std::string headers;     // ANTHROPIC_CUSTOM_HEADERS: the capability header, its value a substitution
  std::string key_command;  // what prints the capability
};

struct AgentConnectRequest {
  std::string agent;  // a catalog id
  // The group whose proxy route the agent shall use. REQUIRES: a group id (1 to 32 of a-z, 0-9,
  // '_' and '-'): it goes as it is into a command line the person pastes into a shell.
  std::string pool;
  std::optional<std::string> proxy_address;  // host:port of the local proxy; none when unknown
  std::string cli;  // the command-line tool's full path, else "lanternwick"
  // What the key commands put before " agents key": the tool, shell-quoted when it needs it, and
  // the data folder when it is not the default one. Empty: `cli`.
  std::string key_tool;
  std::optional<OwnRoute> own_route;
  // `pool` is this computer's pay-per-token group, the only group whose Claude API keys
  // third-party agents reach.
  bool pay_per_token = false;
};

// The connection help of `request.agent`: an object with "agent", "anthropic", "key_command",
// "launch", "level", "mcp", "name", "notes", "openai", "requires", "sources" and "warning"; the
// route blocks only for an agent whose "proxy_ok" is true. With an own route, the Anthropic
// block's variables are that route's and the key command prints its capability. "requires" says
// what makes the route serve, in terms this computer can meet. Catalog values are copied as they
// are and placeholders are replaced as plain text. Refused only for an agent not in the catalog.
Result<json::Value> run_agent_connect(const json::Value& catalog, const AgentConnectRequest& request);
Result<json::Value> run_agent_connect(const AgentConnectRequest& request);

}  // namespace lanternwick
