// The attention list: what needs the person now, one item per account, machine, session, spending
// question or fault of the program, each with an English sentence, the moment since when it holds
// where known and the action that resolves it. `build_attention_items` walks its inputs in a
// fixed order and sorts the items by the rank of their kind, then by a label of bytes; items equal
// in both keep the walk's order. The builder never fails and keeps no state.
// Thread-safety: pure functions over the caller's copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "core/external/item_size.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// A record of "seats.jsonl": "granted", "recalled", "unknown" (a move that lost its answer), ...
struct SeatEvent {
  std::string event;
  std::string account;
  int64_t at = 0;
};

// A spending-ceiling question; `answered` once the person kept or doubled the ceiling.
struct SpendQuestion {
  enum class Scope { computer, group, task };
  Scope scope = Scope::computer;
  std::optional<std::string> pool;  // the group's pool, for a group's question
  int64_t reached_at = 0;
  bool answered = false;
};

struct AttentionInputs {
  Snapshot store_snapshot;
  std::vector<std::string> sign_in_ended_ids;
  std::vector<std::string> renewal_refused_ids;
  std::vector<SeatEvent> seat_events;  // oldest first
  std::vector<SpendQuestion> spend_questions;
  // Machine name to its last read: "as_of", "failures", "reason", "health" {"checks": {name:
  // status}}, "health_since", "needs_you" [{"why", "session_id"}] (the rows that need the person,
  // `needs_you_rows`), "sessions_since", "accounts" [{"id", "usage_status"}], "pool" {"cap",
  // "used"}.
  std::map<std::string, json::Value> remote_reads;
  std::vector<json::Value> session_findings;
  std::vector<json::Value> remote_refusals;
  std::vector<KeychainRefusal> keychain_records;
  std::vector<json::Value> watchdog_findings;
  std::vector<json::Value> ready_notices;
  std::optional<json::Value> dispatch_refusal_record;
  std::optional<json::Value> proxy_rotation;  // {"at", "sessions"}
  std::optional<json::Value> local_capacity;  // {"cap", "used"}
  int64_t now = 0;
  // The commands' first words: the tool, with its data folder when that is not the default one.
  std::string tool = "lanternwick";
};

// The 26 kinds in rank order.
extern const std::vector<std::string_view> kAttentionKindOrder;

// The position of `reason` in the kind order, or 26 when it is not there.
size_t kind_rank(std::string_view reason);

// {"count", "items"}.
json::Value build_attention_items(const AttentionInputs& inputs);

}  // namespace lanternwick
