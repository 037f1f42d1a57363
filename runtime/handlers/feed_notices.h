// The attention list's notices of the feed's loans: one for each account the feed lent within the
// last day, either to a group running short of room ("runway") or, as a personal account, to a
// group of an organization the owner let it serve ("personal"), with the minutes until the
// receiving group runs dry by the forecast.
// Thread-safety: a pure function over the caller's copies.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json/json_value.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// The notices in the order of the settings' loans; `forecast` is the usage forecast report.
std::vector<json::Value> feed_notice_text(const BalancingSettings& settings, const Snapshot& snapshot, int64_t now,
                                          const json::Value& forecast);

}  // namespace lanternwick
