// The agent catalog: what Lanternwick knows about the agent command-line tools it can start,
// connect to its proxy or tell about its MCP server. The catalog is one JSON document in the tree
// (core/agents/agent_catalog.json), compiled into the program as constant text; adding or
// correcting an agent means editing that document.
//
// The document is parsed afresh on every use, lookups included; only the full-access table, which
// every agent start reads, is kept in parsed form. Parsing checks JSON syntax only: readers treat
// a member that is missing or of another type as absent.
//
// Thread-safety: everything here is read-only and callable from any thread. The full-access table
// is built once, on first use, while other first callers wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// The catalog document's text as compiled into the program.
std::string_view agent_catalog_text();

// The catalog as a JSON value: `text` parsed, or {"agents": []} when it does not parse.
json::Value parse_agent_catalog(std::string_view text);
// The compiled-in catalog, parsed.
json::Value parse_agent_catalog();

// A copy of the first element of the catalog's "agents" that is an object whose "id" is a string
// equal to `id` byte for byte; none otherwise. No alias, case folding or trimming applies.
std::optional<json::Value> find_catalog_agent(const json::Value& catalog, std::string_view id);
// The same in the compiled-in catalog.
std::optional<json::Value> find_catalog_agent(std::string_view id);

// The string elements of `list` in order, others skipped; nothing when `list` is null or not an
// array.
std::vector<std::string> catalog_string_list(const json::Value* list);
// The string-valued members of `object` ordered by name (stably, so of two equal names the first
// comes first), others skipped; nothing when `object` is null or not an object.
std::vector<std::pair<std::string, std::string>> catalog_string_map(const json::Value* object);

// The flags and variables that start an agent with every permission prompt off, and every flag or
// configuration key by which the person may already have chosen a permission mode.
struct FullAccess {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // ordered by variable name
  std::vector<std::string> named;
  friend bool operator==(const FullAccess&, const FullAccess&) = default;
};

// One entry per agent with a "full_access" member, ordered by agent id; of two agents with the
// same id the later one in the document stays.
using FullAccessTable = std::vector<std::pair<std::string, FullAccess>>;
FullAccessTable build_full_access_table(const json::Value& catalog);

// The full-access entry of an agent of the compiled-in catalog, or null. The table lives as long
// as the program.
const FullAccess* find_full_access(std::string_view agent_id);

// Two agents are known to the task runner and the dispatch by another name than their catalog
// id ("cursor-cli" runs as "cursor-agent", "kiro-cli" as "kiro"); every other agent's runner kind
// is its id.
std::string_view runner_kind_of(std::string_view catalog_id);
// The catalog id a runner kind names: the reverse of `runner_kind_of`.
std::string_view catalog_id_of_runner(std::string_view runner_kind);

}  // namespace lanternwick
