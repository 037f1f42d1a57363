// The rows of the sessions list: one JSON row per agent session the person may care about on this
// computer (a live agent process, a usage-limit stop waiting to be continued, a launch that ended
// or lost its process, a closed session that may be resumed), each with its group ("needs_you",
// "running", "waiting", "ended"), a reason word and the actions the window offers; and the list's
// answer, the rows in display order with a count per group, the sources that were unavailable
// and the time of the observation. Rows only read their sources: every key a rule needs that is
// missing or of another type counts as null.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// The sources of one list, read only.
struct SessionRowInputs {
  json::Value tree;                               // the session tree: "live", "launches", "findings", ...
  json::Value recovery;                           // the recovery status, null when it could not be had
  std::map<std::string, std::string> labels;      // account id to label
  std::set<std::string> attachable;               // launch ids a terminal can attach to
  std::vector<json::Value> resumable;             // resumable entries, in order
  std::map<std::string, json::Value> monitors;    // session id to its monitor view
};

// The row: "id", "group", "why", "acts" and every member of `fields`, keys sorted by name.
json::Value make_session_row(std::string_view group, std::string_view why, std::string id, json::Value::Members fields,
                             const std::vector<std::string_view>& acts);

// Whether the session of a recovery entry went on after its stop: marked continued, a transcript
// written more than 120 s after the stop, or (when `now` is known) still busy more than 120 s after it.
bool continued_since_stop(const json::Value& entry, bool has_now, int64_t now);

// "claude" gives "claude-code", another text itself, anything else null.
json::Value agent_of_provider(const json::Value& provider);

// The label of the account a text names, else null.
json::Value account_label(const std::map<std::string, std::string>& labels, const json::Value& account_id);

// 0 "needs_you", 1 "running", 2 "waiting", 3 "ended", 4 for anything else.
int group_rank(const json::Value& row);

// The recovery entries whose stop is "waiting", in the order of the status's "sessions".
std::vector<json::Value> waiting_recovery_entries(const json::Value& recovery);

// Group rank first, then the newer integer "since"; rows without one keep their order.
bool row_order(const json::Value& a, const json::Value& b);

// {"counts","degraded","observed_at","rows"}: live rows, then stop, launch and closed rows of
// sessions not shown yet, sorted stably by `row_order`.
json::Value build_session_rows(const SessionRowInputs& inputs);

}  // namespace lanternwick
