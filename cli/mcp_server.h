// The `lanternwick mcp` server a launched agent starts from its "lanternwick-mcp.json": the Model
// Context Protocol over standard input and output, one JSON-RPC 2.0 message per line. It answers
// initialize, ping, tools/list and tools/call; its one tool, "lanternwick_accounts", answers the
// accounts and groups of the store without any secret, and each call it answers is proved in
// "mcp-proof.json" for onboarding. Any other request gets a JSON-RPC error, and a notification
// (a message without an id) gets no answer.
// Thread-safety: one server per stream pair, run on the calling thread.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kAccountsTool[] = "lanternwick_accounts";

// What the tools reach: the store's `snapshot` answer, and the record of an answered call for
// the client that `initialize` named (none when it named none).
struct McpTools {
  std::function<Result<json::Value>()> snapshot;
  std::function<void(const std::optional<std::string>& client)> answered;
};

// Answers each line of `in` on `out` until `in` ends. A line longer than 1 MiB is answered as
// unreadable and skipped, so no message holds more memory than that.
void serve_mcp(std::istream& in, std::ostream& out, const McpTools& tools);

// The accounts tool's answer from a `snapshot` answer: {"accounts", "groups"}, the accounts
// without any member that holds a credential and with every text that looks like a key hidden,
// the groups as their id ("pool") and name.
json::Value accounts_tool_answer(const json::Value& snapshot);

}  // namespace lanternwick
