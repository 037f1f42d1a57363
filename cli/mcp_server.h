// The `lanternwick mcp` server a launched agent starts from its "lanternwick-mcp.json": the Model
// Context Protocol over standard input and output, one JSON-RPC 2.0 message per line. It answers
// initialize, ping, tools/list and tools/call; its tools (cli/mcp_tools) each run one operation of
// the account service and answer it without any secret ("lanternwick_accounts": the accounts and
// groups of the store), and each call it answers is proved in "mcp-proof.json" for onboarding. A
// read-only server offers only the tools that change nothing. Any other request gets a JSON-RPC
// error, and a notification (a message without an id) gets no answer.
// Thread-safety: one server per stream pair, run on the calling thread.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/operations/operation.h"

namespace lanternwick {

// What the tools reach: an operation run at the account service, and the record of an answered
// call for the client that `initialize` named (none when it named none); whether the server
// offers only the tools that change nothing.
struct McpTools {
  std::function<Result<json::Value>(Operation)> run;
  std::function<void(const std::optional<std::string>& client)> answered;
  bool read_only = false;
};

// Answers each line of `in` on `out` until `in` ends. A line longer than 1 MiB is answered as
// unreadable and skipped, so no message holds more memory than that.
void serve_mcp(std::istream& in, std::ostream& out, const McpTools& tools);

// The accounts tool's answer from a `snapshot` answer: {"accounts", "groups"}, the accounts
// without any member that holds a credential and with every text that looks like a key hidden,
// the groups as their id ("pool") and name.
json::Value accounts_tool_answer(const json::Value& snapshot);

}  // namespace lanternwick
