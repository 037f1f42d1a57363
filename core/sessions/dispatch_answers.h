// The answers a dispatch of a board session gives: the run already running, the woken parked
// session, the started run, the start waiting in the queue, and the refusals with what each adds
// from the admission's refusal A (a key A lacks becomes null). Members come out in byte order.
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

inline constexpr char kLiveSessionDetail[] =
    "A session of this folder is already running and reads its board itself, so no parked session is woken and "
    "nothing starts.";

// {"launch_id","agent","account_id","state":"running"}: "codex" only for the record's "provider"
// "codex", else "claude-code".
json::Value running_dispatch_answer(std::string_view launch_id, const json::Value& record);
// The woken parked session of an inbox run: always "claude-code", never stoppable.
json::Value woken_dispatch_answer(const json::Value& session);
json::Value started_dispatch_answer(std::string_view launch_id, std::string_view agent, std::string_view account_id);
// The waiting answer, built from A alone: its "reason" when a text, else "at_capacity", and its
// ticket, request, position, lane, expiry, use, limit and board share.
json::Value queued_dispatch_answer(std::string_view agent, const json::Value& refusal);

// The refusal of a folder whose session already runs and reads its board.
json::Value live_session_refusal(std::string_view agent);
// The at-capacity refusals, by A's kind: the disk's (with the dispatch's own lane), the group's
// and the board's (with A's lane, else its board lane). With overflow machines, "overflow"
// {"machines","taken":false}.
json::Value disk_low_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                      const std::optional<std::string>& lane,
                                      const std::optional<std::vector<std::string>>& overflow);
json::Value group_capacity_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                            const std::optional<std::vector<std::string>>& overflow);
json::Value board_capacity_dispatch_refusal(std::string_view agent, const json::Value& refusal,
                                            const std::optional<std::vector<std::string>>& overflow);

// The agent as the "dispatch" event names it: "claude", "codex" or "other".
std::string_view agent_family_name(std::string_view agent);

}  // namespace lanternwick
