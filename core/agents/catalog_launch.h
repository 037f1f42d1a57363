// How a catalog agent is started: the launch description of an agent on an OpenRouter key, the
// launch description of an agent through the local proxy's Anthropic route, and the filling of the
// tool's MCP server command into the catalog's MCP texts.
//
// The descriptions carry no secret and no proxy address: the caller adds the proxy address, the
// group, the key and the model. A refusal is an ordinary result whose message is shown to the
// person; nothing is written or remembered.
//
// Thread-safety: pure functions of the catalog; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace agent_message {
inline constexpr char kUnknownAgent[] = "Unknown agent. `lanternwick agents list` names them.";
inline constexpr char kNoOpenRouterLaunch[] =
    "This agent cannot launch on the OpenRouter key. `lanternwick agents list` marks the ones that can.";
inline constexpr char kOwnConfigFile[] =
    "This agent is set up in its own config file; `lanternwick agents connect` shows how.";
}  // namespace agent_message

// Variables and their values, ordered by variable name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The start of an agent on an OpenRouter key. "{model}" stays in `model_flag` and `extra_env`
// for the caller to fill.
struct OpenRouterLaunch {
  std::string id;
  std::string name;     // the catalog's name, else the id
  std::string binary;   // the program to start
  std::string key_env;  // receives the OpenRouter key
  std::vector<std::string> model_flag;
  std::vector<std::string> args;
  std::optional<std::string> base_env;     // receives `base_url`
  std::optional<std::string> base_url;
  std::optional<std::string> model_env;    // receives the model id
  std::optional<std::string> isolate_env;  // must point at a private home folder for the launch
  std::optional<std::string> notes;
  EnvPairs extra_env;
  friend bool operator==(const OpenRouterLaunch&, const OpenRouterLaunch&) = default;
};

// The start of an agent through the local proxy. The caller gives `base_env` the address
// "http://" + proxy address + "/claude/" + group + `suffix`.
struct ProxyLaunch {
  std::string id;
  std::string name;    // the catalog's name, else the id
  std::string binary;  // the program to start
  std::string suffix;  // appended to the proxy's Anthropic base address
  std::vector<std::string> extra_args;  // arguments the tool needs before it reads the variables
  std::optional<std::string> base_env;  // receives the proxy's base address
  std::optional<std::string> key_env;   // receives the key
  EnvPairs extra_env;                   // copied as they are
  friend bool operator==(const ProxyLaunch&, const ProxyLaunch&) = default;
};

// The OpenRouter launch of `agent_id`, or a refusal: an unknown agent, or one without a program
// or an OpenRouter key variable.
Result<OpenRouterLaunch> catalog_agent_env(const json::Value& catalog, std::string_view agent_id);
Result<OpenRouterLaunch> catalog_agent_env(std::string_view agent_id);

// The proxy launch of `agent_id`, or a refusal: an unknown agent, or one that is not of level
// "proxy" or "launch", has no program, or (at level "launch") lacks its base or key variable. A
// "proxy" agent reaches the proxy through its own configuration, so it gets neither variable nor
// extra argument whatever the catalog names.
Result<ProxyLaunch> catalog_agent_command(const json::Value& catalog, std::string_view agent_id);
Result<ProxyLaunch> catalog_agent_command(std::string_view agent_id);

// The tool's MCP server as a command: the tool's path, then its arguments (the data folder's
// option when the folder is not the default one, then "mcp").
struct ToolMcpServer {
  std::string cli;
  std::vector<std::string> args;
};

// The catalog's MCP texts name the server's command only through placeholders, each written in
// the form of the place it stands in:
//   {mcp_run}        the whole command as a shell command line, each word quoted when it needs it
//   {mcp_cli_shell}  the path as one shell word
//   {mcp_args_shell} the arguments as shell words, each quoted when it needs it
//   {mcp_args_each_shell}: "--args" before each argument as a shell word, for a command that
//                    takes one argument per option
//   {mcp_cli_json}, {mcp_args_json}, {mcp_words_json}: the path as a JSON string, the arguments
//                    and the path with the arguments as JSON arrays (the last with ", " between
//                    its items)
//   {mcp_cli_toml}, {mcp_args_toml}: a TOML basic string, a TOML array of them
//   {mcp_cli_yaml}, {mcp_args_yaml}: a YAML double-quoted scalar, a flow sequence of them
//   {mcp_cli_yaml_plain}, {mcp_args_yaml_plain}: the same, but each text that YAML reads back
//                    unquoted as itself (a plain path or word) written without quotes
//   {mcp_server_json_shell}: the JSON object {"command":…,"args":[…]} as one shell word
// `text` with each placeholder replaced in one pass (an inserted text is never looked at again);
// any other text stays as it is.
std::string fill_mcp_command(std::string_view text, const ToolMcpServer& command);

// `catalog` as the agent list answers it: every agent's MCP add command and snippet filled for the
// tool by its bare name, "lanternwick mcp", so no placeholder leaves the program. The connection
// help fills the same texts with the tool's real path and data folder instead.
json::Value catalog_with_bare_mcp_command(json::Value catalog);

}  // namespace lanternwick
