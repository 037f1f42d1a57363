// The scout's arithmetic: the groups of this computer whose ready accounts run dry within the
// next half hour, from the usage forecast and the pools' usage pace, and the reader of
// "continuity-plan.json" (per pool, the percent of an account per hour the pool needs).
// Thread-safety: pure functions, except the plan reader, which reads one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "core/continuity/continuity_report.h"

namespace lanternwick::continuity {

inline constexpr char kContinuityPlanFile[] = "continuity-plan.json";

// Pool id to percent per hour; a missing, oversized or malformed file gives the empty map.
std::map<std::string, double> read_continuity_plan(const std::filesystem::path& data_dir);
std::map<std::string, double> parse_continuity_plan(std::string_view text);

// The smaller of a forecast account's five-hour and seven-day "remaining_percent"; a missing
// window or value counts as 100.
double remaining_percent_of(const json::Value& account);

// now + remaining / pace hours, in whole seconds, saturating at the largest time.
int64_t dry_time(int64_t now, double remaining, double pace);

struct DryGroup {
  std::string pool;
  std::optional<int64_t> next_back_at;
  bool running = false;
  double pace = 0;
  int64_t dry_at = 0;
  double remaining = 0;
};

// The forecast's groups of this computer that run dry by now + `kHorizonSeconds`, in forecast order.
// `requests`: the groups token-spending accounts served today (empty: no requests at all).
std::vector<DryGroup> dry_groups(const json::Value& forecast, const std::map<std::string, double>& burn_rates,
                                 const std::set<std::string>& requests, int64_t now);

}  // namespace lanternwick::continuity
