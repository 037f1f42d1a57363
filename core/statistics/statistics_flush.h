// Folding the proxy's pending tallies into the service's statistics: the pending map is taken
// whole, the proxy's two counters are logged ("proxy_refused_foreign_user" and
// "proxy_group_mismatch", each {"count"}), every key's folder is replaced by its folder key in
// the root index, the keys' display names are recorded, and the batch is merged. Callers run it
// wherever the statistics must be current: before a statistics answer, before a save, at the stop.
// Thread-safety: any thread may call. The pending lock and the statistics' state lock are taken
// one after the other, never together; the index source may read files (run it on the bridge).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/log/event_log.h"
#include "core/organizations/root_index.h"
#include "core/statistics/pending_tallies.h"
#include "core/statistics/statistics.h"

namespace lanternwick {

// The root index for the distinct folders of a batch (folder fields as the proxy recorded them);
// none when there is no index to be had (the store cannot be read).
using RootIndexSource = std::function<std::shared_ptr<const RootIndex>(const std::vector<std::string>& folders)>;

// Takes what the proxy counted and merges it at the time `clock` shows once the index is built. Keys that do not parse are dropped; each
// key's folder becomes its folder key in the index `index_for` gives, which is asked only when
// the batch is not empty; keys whose folders share a key merge into one, and the keys' display
// names are recorded. Without an index the batch is merged with the folders the proxy recorded.
void flush_proxy_tallies(PendingTallies& pending, Statistics& statistics, const RootIndexSource& index_for,
                         const Clock& clock, EventLog& log = process_event_log());

}  // namespace lanternwick
