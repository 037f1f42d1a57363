#include "cli/mcp_tools.h"

#include <algorithm>
#include <utility>

#include "runtime/operations/operation_json.h"

namespace lanternwick {
namespace {

using Arg = McpToolArgument;

std::vector<McpTool> build_tools() {
  const Arg account_id{"id", "string", "The account's id (lanternwick_accounts)", true};
  const Arg session_id{"session_id", "string", "The agent session's id, as the attention item gives it", true};
  return {
      {kAccountsTool, "The accounts Lanternwick keeps, with their groups and usage", "snapshot"},
      {"lanternwick_status", "Where the account service runs and how it is reached", "status"},
      {"lanternwick_attention", "What needs you now: accounts, sessions and machines, each with the tool that deals with it",
       "attention"},
      {"lanternwick_bugs", "How the service's recent runs ended and the errors it counted lately", "bugs"},
      {"lanternwick_capacity", "How full this computer is, by group and lane, and what waits for room", "capacity"},
      {"lanternwick_continuity", "What continuity keeps so that sessions go on when accounts run out: loans, waits, holds and its latest records", "continuity"},
      {"lanternwick_duty", "The duty officer: its limits and what it would do now", "duty", false,
       {{"dry_run", "boolean", "Show what a pass would do, stopping nothing"}}},
      {"lanternwick_feed", "The feed of personal accounts to the groups that run short: what it does and whom it feeds",
       "feed_status"},
      {"lanternwick_forecast", "How much usage room each account and group has left, and when it runs out", "forecast"},
      {"lanternwick_machines", "The other machines: their accounts and sessions, as last read", "machines", false,
       {{"live", "boolean", "Ask each machine now instead of giving the last reads"}}},
      {"lanternwick_remote", "Another machine's accounts, sessions and health, read from it now over ssh",
       "remote_status", false, {{"target", "string", "The machine as ssh knows it", true}}},
      {"lanternwick_sessions", "The agent sessions of this computer", "sessions", false,
       {{"all", "boolean", "Also the ended sessions"}}},
      {"lanternwick_sessions_restart_plan",
       "The sessions a restart wave would end at the end of their turn and resume, those it leaves out, and the "
       "digest that starts it",
       "sessions_restart_plan", false,
       {{"caller_pid", "integer", "A process of the asking session, so that its own session is recognised"}}},
      {"lanternwick_sessions_restart_status", "How a restart wave stands: the one named, else the latest",
       "sessions_restart_status", false, {{"wave", "string", "The wave's id"}}},
      {"lanternwick_usage", "Check an account's usage with its provider now", "usage", false, {account_id}},
      {"lanternwick_watchdog", "The watchdog of the account service: whether it runs and what it found", "watchdog"},
      {"lanternwick_app", "The application: its updates, and whether it starts at login", "app", true,
       {{"action", "string", "What to do", true, {"updates", "check_for_updates", "restart_to_update", "login_item"}},
        {"enabled", "boolean", "With login_item: start at login or not"}}},
      {"lanternwick_login", "Start a sign-in of a new account; the person finishes it in the window that opens",
       "begin_login", true,
       {{"provider", "string", "The provider", true, {"claude", "codex"}},
        {"label", "string", "The account's name", true},
        {"pool", "string", "The group that receives the account", true},
        {"headless", "boolean", "Sign in without a terminal window (Claude only)"}}},
      {"lanternwick_account_move", "Move an account to another group", "move_account", true,
       {account_id, {"pool", "string", "The group it moves to", true}}},
      {"lanternwick_account_send", "Send an account to another machine", "send_account", true,
       {account_id,
        {"to", "string", "The machine as ssh knows it", true},
        {"pool", "string", "The group it joins there"},
        {"delegate", "boolean", "Lend it as a delegated seat instead of giving it away"},
        {"lease_hours", "integer", "How long a delegated seat is lent"}}},
      {"lanternwick_ceiling_answer", "Answer a reached spending ceiling: keep it or double it", "answer_ceiling", true,
       {{"id", "string", "The ceiling question's id", true}, {"answer", "string", "The answer", true, {"keep", "double"}}},
       {{"by", "mcp"}}},
      {"lanternwick_dispatch_stop", "Stop a board run and record its end", "dispatch_stop", true,
       {{"launch_id", "string", "The run's launch id", true},
        {"if_gone", "boolean", "Only record the end of a run whose process is gone"},
        {"target", "string", "The machine it runs on, when not this one"}}},
      {"lanternwick_session_close_copy", "Close one copy of a session that runs in two processes", "session_close_copy",
       true, {session_id, {"pid", "integer", "The process of the copy to close"}}},
      {"lanternwick_session_continue", "Continue an ended session as the same session, in a new terminal window",
       "session_continue", true, {session_id}},
  };
}

json::Value text(std::string_view value) { return json::Value::string(std::string(value)); }

}  // namespace

const std::vector<McpTool>& mcp_tools() {
  static const std::vector<McpTool> tools = build_tools();
  return tools;
}

json::Value mcp_tool_entry(const McpTool& tool) {
  json::Value::Members properties;
  json::Value::Items required;
  for (const McpToolArgument& argument : tool.arguments) {
    json::Value::Members schema{{"type", text(argument.type)}, {"description", text(argument.about)}};
    if (!argument.words.empty()) {
      json::Value::Items words;
      for (std::string_view word : argument.words) words.push_back(text(word));
      schema.push_back({"enum", json::Value::array(std::move(words))});
    }
    properties.push_back({std::string(argument.key), json::Value::object(std::move(schema))});
    if (argument.required) required.push_back(text(argument.key));
  }
  json::Value::Members input{{"type", text("object")}, {"properties", json::Value::object(std::move(properties))}};
  if (!required.empty()) input.push_back({"required", json::Value::array(std::move(required))});
  return json::Value::object({{"name", text(tool.name)},
                              {"description", text(tool.about)},
                              {"inputSchema", json::Value::object(std::move(input))}});
}

Result<Operation> mcp_tool_operation(const McpTool& tool, const json::Value* arguments) {
  if (arguments != nullptr && !arguments->is_null() && !arguments->is_object()) {
    return Error{"The arguments are an object."};
  }
  json::Value::Members members{{"operation", text(tool.operation)}};
  if (arguments != nullptr && arguments->is_object()) {
    for (const auto& member : arguments->members()) {
      const bool known = std::any_of(tool.arguments.begin(), tool.arguments.end(),
                                     [&](const McpToolArgument& argument) { return argument.key == member.key; });
      if (!known) return Error{"Unknown argument: " + member.key};
      members.push_back(member);
    }
  }
  for (const auto& [key, value] : tool.fixed) members.push_back({std::string(key), text(value)});
  Result<Operation> operation = deserialize_operation(json::Value::object(std::move(members)));
  if (!operation.ok()) return Error{"The arguments do not fit the tool: " + operation.message()};
  return operation;
}

}  // namespace lanternwick
