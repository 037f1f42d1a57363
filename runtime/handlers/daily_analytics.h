// The monitor pass's daily analytics: once per UTC day "app_active" with how accounts, groups,
// chains and ceilings are set up; while switched on, the event log's error tally moved into
// "error-counts.json" (at most 64 class and code entries a day); once a day (and after every
// merge) the past seven days reported as "app_error" events (at most 30 a day) and every past day
// taken out of the file; then the known accounts compared with the store.
// Thread-safety: one pass at a time; blocks on files, so the pass calls it through the bridge.
// The error counts lock is never held with the handle's state lock, nor while events are
// prepared.
#pragma once

#include <cstdint>

#include "core/records/snapshot.h"
#include "runtime/state/analytics_handle.h"

namespace lanternwick {

void aggregate_daily_analytics(AnalyticsHandle& handle, const Snapshot& snapshot, int64_t now);

}  // namespace lanternwick
