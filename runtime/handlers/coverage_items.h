// The coverage items of the health report: every gap of "coverage.json" that has lasted the
// grace period becomes one "no_coverage" attention item with a way out — for a group here, the
// accounts of other groups that could serve it once assigned to the group's organizations; for a
// group on another machine, the best placed account of this machine's "default" group to send.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json/json_value.h"
#include "core/balancing/balancing_settings.h"
#include "core/limits/coverage_report.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// "coverage_grace_minutes" in seconds: 10 minutes unset, a minute for 0, at most 240 minutes.
int64_t coverage_grace_seconds(const BalancingSettings& settings);

// The items of the gaps at least `grace` seconds old, in file order.
std::vector<json::Value> run_coverage_pass(const std::vector<CoverageGap>& gaps, int64_t now, int64_t grace,
                                           const Snapshot& snapshot, const BalancingSettings& settings);

}  // namespace lanternwick
