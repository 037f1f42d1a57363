// The subscriptions-only rule: work of a group on the store's `subscriptions_only` list never
// starts on a route that spends tokens (Hermes, OpenCode, another agent, a paid key, an API-key
// account). The fallback walk asks `group_is_subscriptions_only`; the hand-over gate and the
// hand-over take refuse through `subscriptions_only_refusal`, which logs "subscriptions_only"
// {"refused": <step word>} and gives the one refusal sentence.
// Thread-safety: pure functions of the snapshot given; the refusal writes one log event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/snapshot.h"

namespace lanternwick {

// True when `group` is on the list (byte for byte), or a group that holds `folder` is. An empty
// list answers false without looking at anything.
bool group_is_subscriptions_only(const Snapshot& snapshot, const std::optional<std::string>& group,
                                 std::string_view folder);

// True when a group that holds `folder` is on the list.
bool folder_is_subscriptions_only(const Snapshot& snapshot, std::string_view folder);

// When `folder` lies in a subscriptions-only group: logs the refusal with `step` ("handover_gate",
// "handover_take", ...) and gives the refusal sentence. Otherwise nothing, and nothing is logged.
std::optional<std::string> subscriptions_only_refusal(const Snapshot& snapshot, std::string_view folder,
                                                      std::string_view step);

}  // namespace lanternwick
