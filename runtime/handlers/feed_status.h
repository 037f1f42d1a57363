// What the feed does, for the `feed_status` answer: whether it is on, its numbers, the fed groups
// in the order it serves them with the accounts each could use, every group it could feed, the
// default group's accounts by provider, the accounts it has lent out, its newest journal entries,
// the monitor's last balancing report and the coverage gaps; and the feed between machines
// (its settings and the loans given, with the time left on each).
// Only reads: "balancing.jsonl" and "coverage.json" of the data folder, and the copies handed in.
// Thread-safety: blocking file reads without locks; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json/json_value.h"
#include "core/balancing/balancing_settings.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// Never fails: an unreadable journal gives no entries, an unreadable coverage file no gaps.
json::Value run_feed_status(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                            const BalancingSettings& settings, const std::optional<json::Value>& last_report,
                            int64_t now);

// The machine part of the answer: the settings, the lease in use, the loans with their minutes
// left and the loans given at a borrower's request (the borrowers' keys are only counted).
json::Value machine_feed_status(const MachineFeed& feed, int64_t now);

}  // namespace lanternwick
