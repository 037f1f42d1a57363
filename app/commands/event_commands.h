// The window's `events` command: one page of the store's events, newest first, filtered by
// activity kind, account and a time bound, with the cursor of the next page and the kinds that
// occur in the store at all. It reads the events through the `snapshot` operation and shapes the
// answer itself; a page never ends between two events of the same second, so passing
// "next_before" as `before` continues without gap or repeat.
// Thread-safety: pure over the snapshot's copy; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kEventsArgs[] = "before is Unix seconds, limit a whole number and account_id an account id.";
inline constexpr char kEventsKind[] = "kind is one of switches, sign_ins, groups, moves, errors or other.";

struct EventsQuery {
  std::optional<std::string> kind;
  std::optional<std::string> account;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};

std::span<const CommandRow> event_command_rows();

// The query of the page's arguments ("account_id" before "accountId"; null is absent).
Result<EventsQuery> read_events_query(const json::Value& args);

// The answer {"events", "next_before", "kinds"} over a snapshot answer's "events".
Result<json::Value> events_page(const json::Value& snapshot, const EventsQuery& query);

}  // namespace lanternwick
