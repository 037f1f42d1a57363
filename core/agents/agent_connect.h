// Connection help for one catalog agent and one group: what the person pastes or runs to connect
// an agent they start themselves to Lanternwick's MCP server and to the local provider proxy's
// route for that group. Nothing is written anywhere.
//
// Thread-safety: a pure function of the catalog and its inputs; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

// Stands in for the proxy's address when no proxy is known; the person completes it.
inline constexpr char kUnknownProxyAddress[] = "127.0.0.1:<port>";

// The agents a provider allows on its subscription sign-ins; they can take a group's own route.
inline constexpr char kClaudeCodeAgent[] = "claude-code";
inline constexpr char kCodexAgent[] = "codex";

// Codex's name for the proxy's route among its model providers, and the variable it reads the
// route's bearer from, in the command line of `codex_route_command`.
inline constexpr char kCodexProvider[] = "lanternwick";
inline constexpr char kCodexKeyVariable[] = "LANTERNWICK_TOKEN";

struct AgentConnectRequest {
  std::string agent;  // a catalog id
  // The group whose proxy route the agent shall use. REQUIRES: a group id (1 to 32 of a-z, 0-9,
  // '_' and '-'): it is put into command lines the person pastes into a shell.
  std::string pool;
  std::optional<std::string> proxy_address;  // host:port of the local proxy; none when unknown
  std::string cli;  // the command-line tool's full path, else "lanternwick"
  // The data folder when it is not the default one: every command line of the answer names it.
  std::optional<std::string> data_dir;
  // Claude Code takes the group's own route in place of the agents' key: the key command prints
  // the group's capability (`agents key --pool`) into the person's shell. Other agents ignore it.
  bool own_route = false;
  // What Claude Code's variables carry on that route, as a group folder's route block does: the
  // placeholder bearer, and the capability header's text before the capability.
  std::string route_bearer;
  std::string route_header;
  // `pool` is this computer's pay-per-token group, the only group whose Claude API keys
  // third-party agents reach.
  bool pay_per_token = false;
};

// An agent the default group's refusal of a capability names, with the provider whose account
// it runs on.
struct UnroutedAgent {
  std::string_view id;        // "claude-code" or "codex"
  std::string_view name;      // "Claude Code" or "Codex"
  std::string_view provider;  // "claude" or "codex"
};
inline constexpr UnroutedAgent kUnroutedClaudeCode{kClaudeCodeAgent, "Claude Code", "claude"};
inline constexpr UnroutedAgent kUnroutedCodex{kCodexAgent, "Codex", "codex"};

// Why no capability routes `agents` to the default group, which holds no folders, and the whole
// launch line that starts each on the group's account in the person's folder instead, every
// command line beginning with `tool`. When `selected` is false (the group has no account of
// theirs selected), the step that selects or signs in one comes first.
std::string default_group_unrouted(std::string_view tool, const std::vector<UnroutedAgent>& agents, bool selected);

// The connection help of `request.agent`: an object with "agent", "anthropic", "key_command",
// "launch", "level", "mcp", "name", "notes", "openai", "requires", "sources" and "warning"; the
// route blocks only for an agent whose "proxy_ok" is true. With an own route, Claude Code's
// variables are those of the group's route and the key command prints its capability. Every
// command line runs the tool as the person's shell takes it: its path quoted when it needs it,
// and "--data-dir" with the data folder when that is given. "requires" says what makes the route
// serve, in terms this computer can meet. Catalog values are copied as they are; the route
// snippets' placeholders are replaced in one pass, each written as a string of the snippet's
// format where it stands between quotation marks and as plain text where it stands bare; the MCP
// texts' by `fill_mcp_command` with the tool's path and, off the default data folder,
// "--data-dir" with the folder before "mcp".
// Refused only for an agent not in the catalog.
Result<json::Value> run_agent_connect(const json::Value& catalog, const AgentConnectRequest& request);
Result<json::Value> run_agent_connect(const AgentConnectRequest& request);

// The words of a Codex command line that make the proxy's route at `openai_base` (an OpenAI base
// of the answer above) Codex's model provider for that run, its bearer read from
// kCodexKeyVariable: the catalog's program, then its "-c" options, which Codex reads as TOML.
// None when the address would need an escape there (it holds no such character when it is a
// socket address and a group id).
std::optional<std::vector<std::string>> codex_route_command(std::string_view openai_base);

}  // namespace lanternwick
