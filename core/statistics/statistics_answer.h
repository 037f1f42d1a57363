// The answer of the `statistics` operation: the requests, outcomes, tokens and costs of the last
// 1 to 90 days, in total and by group, organization, project (folder key), account, agent, route
// and day, from the tallies of a `Statistics` record, a copy of the store and the root index.
// Also the small pieces the rows share: the tally object, a row made of its own members and a
// tally, the account members of a row and the order of rows.
// Thread-safety: no state; the record's state lock is held only while its maps are copied. Pure
// computation otherwise: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "core/organizations/root_index.h"
#include "core/records/snapshot.h"
#include "core/statistics/statistics.h"

namespace lanternwick {

inline constexpr int64_t kDefaultStatisticsDays = 30;

// `days` kept within 1 to 90.
int64_t clamp_statistics_days(int64_t days);

// The tally object: the eight counts always, "cost_micros", "cost_estimated" and "mismatched"
// only when not zero.
json::Value tally_value(const Tally& tally);
// `row` (an object) with every member of the tally object added, replacing one of the same name;
// members in byte order of their names.
json::Value merge_tally_into_row(json::Value row, const Tally& tally);
// The rows alone, heaviest first; rows of equal weight keep their order.
std::vector<json::Value> sort_rows_by_weight(std::vector<std::pair<json::Value, uint64_t>> rows);
// {"account_id", "label", "provider", "kind", "assigned_to"}; the store's values, null where the
// store has no such account (or `assigned_to` no entry).
json::Value account_row(const Snapshot& snapshot, const std::string& account_id);

// The distinct folder fields of every parsable tally key, of any day, in byte order (the empty
// text for keys without a folder); empty when the state lock is broken.
std::vector<std::string> distinct_tally_folders(const Statistics& statistics);

// {"days", "from", "to", "since", "total", "groups", "organizations", "projects", "accounts",
// "agents", "routes", "by_day"}: the window ends today (UTC) and holds `days` days (1 to 90).
json::Value run_statistics(const Statistics& statistics, const Snapshot& snapshot, const RootIndex& index,
                           int64_t days, int64_t now);

}  // namespace lanternwick
