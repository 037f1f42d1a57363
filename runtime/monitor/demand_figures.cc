#include "runtime/monitor/demand_figures.h"

#include <optional>
#include <string>

#include "core/statistics/statistics.h"

namespace lanternwick {
namespace {

constexpr int64_t kSixHours = 21'600;
constexpr int64_t kTwoHours = 7'200;
constexpr int64_t kHalfHour = 1'800;
constexpr int64_t kQuarterHour = 900;
constexpr int64_t kDay = 86'400;
constexpr int64_t kWeekDays = 7;

std::optional<Provider> provider_of(const Snapshot& snapshot, const std::string& id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return a.provider;
  }
  return std::nullopt;
}

}  // namespace

GroupFiguresMap group_figures(RuntimeState& runtime, const Snapshot& snapshot, int64_t now) {
  runtime.fold_proxy_tallies();
  const Statistics& statistics = runtime.statistics();
  const GroupAccountCounts six = statistics.recent_counts(kSixHours, now, true);
  const GroupAccountCounts two = statistics.recent_counts(kTwoHours, now, true);
  const GroupAccountCounts week = statistics.past_days_counts(kWeekDays, now);
  auto provider_of = [&](const std::string& id) -> std::optional<Provider> {
    for (const Account& a : snapshot.accounts) {
      if (a.id == id) return a.provider;
    }
    return std::nullopt;
  };
  GroupFiguresMap figures;
  auto each = [&](const GroupAccountCounts& counts, auto add) {
    for (const auto& [key, value] : counts) {
      if (std::optional<Provider> provider = provider_of(key.second)) add(figures[{key.first, *provider}], value);
    }
  };
  each(six, [](GroupFigures& f, const RequestCounts& c) {
    f.requests_6h += c.requests;
    f.refusals_6h += c.limited;
  });
  each(two, [](GroupFigures& f, const RequestCounts& c) { f.refusals_2h += c.limited; });
  each(week, [](GroupFigures& f, const RequestCounts& c) { f.hourly_7d += static_cast<double>(c.requests) / (24.0 * kWeekDays); });
  return figures;
}

RecentUse recent_use(RuntimeState& runtime, const Snapshot& snapshot, int64_t now) {
  const Statistics& statistics = runtime.statistics();
  RecentUse recent;
  // An account that served lately may have used up its room since its last figures; no store
  // match is needed for that.
  for (const auto& [key, counts] : statistics.recent_counts(kHalfHour, now, true)) {
    if (counts.requests > 0) recent.recent_accounts.insert(key);
  }
  for (const auto& [key, counts] : statistics.recent_counts(kQuarterHour, now, false)) {
    if (counts.limited == 0) continue;
    if (std::optional<Provider> p = provider_of(snapshot, key.second)) recent.refused.insert({key.first, *p});
  }
  for (const auto& [key, counts] : statistics.recent_counts(kDay, now, true)) {
    if (counts.requests == 0) continue;
    if (std::optional<Provider> p = provider_of(snapshot, key.second)) recent.used_today.insert({key.first, *p});
  }
  recent.week_of_history = statistics.statistics_reach_back(kWeekDays, now);
  return recent;
}

}  // namespace lanternwick
