// The tools `lanternwick mcp` offers a coding agent: one row per tool, each a thin map onto one
// operation of the account service. The names are those the program's texts hand an agent (the
// attention items' and health checks' actions, the restart wave's prompts, onboarding's proving
// call); a tool's arguments are the operation's fields of the same names, and a few fields are
// set by the server itself (who asks). A tool that only reads is offered by a read-only server too.
// Thread-safety: the table is built once and never changes; any thread may read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

inline constexpr char kAccountsTool[] = "lanternwick_accounts";

struct McpToolArgument {
  std::string_view key;    // the operation's field
  std::string_view type;   // "string", "boolean" or "integer"
  std::string_view about;
  bool required = false;
  std::vector<std::string_view> words;  // the only texts a string takes, when it takes few
};

struct McpTool {
  std::string_view name;
  std::string_view about;
  std::string_view operation;  // the operation's wire name
  bool changes = false;        // false: it changes nothing, so a read-only server offers it
  std::vector<McpToolArgument> arguments;
  std::vector<std::pair<std::string_view, std::string_view>> fixed;  // fields the server sets
};

// Every tool, in the order tools/list gives them.
const std::vector<McpTool>& mcp_tools();

// The tool's entry in tools/list: {"name", "description", "inputSchema"}.
json::Value mcp_tool_entry(const McpTool& tool);

// The operation a call of the tool with `arguments` (an object, or none for no arguments) asks
// for. Fails with the reason when an argument is not the tool's or does not read as its field.
Result<Operation> mcp_tool_operation(const McpTool& tool, const json::Value* arguments);

}  // namespace lanternwick
