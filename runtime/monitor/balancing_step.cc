#include "runtime/monitor/balancing_step.h"

#include "async/blocking.h"
#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_report.h"
#include "core/balancing/group_lists.h"
#include "core/continuity/seat_moves.h"
#include "core/log/event_log.h"
#include "runtime/monitor/continuity_step.h"

namespace lanternwick {
namespace {

constexpr int64_t kSixHours = 21'600;
constexpr int64_t kTwoHours = 7'200;
constexpr int64_t kWeekDays = 7;

bool balancing_wanted(const BalancingSettings& s) {
  return !s.groups.empty() || !s.lent.empty() || !s.fed.empty() || !s.critical.empty() || !s.tracks.empty();
}

}  // namespace

GroupFiguresMap group_figures(RuntimeState& runtime, const Snapshot& snapshot, int64_t now) {
  runtime.fold_proxy_tallies(now);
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

namespace {

struct Plan {
  BalancingSettings read;       // as the step found them
  BalancingSettings refreshed;  // brought in line with the store
  bool lists_changed = false;
  std::vector<BalanceMove> moves;
  json::Value report;
};

std::optional<Plan> plan_step(RuntimeState& runtime, int64_t now) {
  Result<BalancingSettings> settings = runtime.balancing().read(runtime.data_dir());
  if (!settings.ok()) {
    log_event("balancing", {{"settings", "unreadable"}});
    return std::nullopt;
  }
  if (!balancing_wanted(*settings)) return std::nullopt;
  Result<Snapshot> snapshot = snapshot_copy(*runtime.store());
  if (!snapshot.ok()) return std::nullopt;
  Plan plan{*settings, *settings, false, {}, {}};
  plan.lists_changed = refresh_group_lists(plan.refreshed, *snapshot);
  const GroupFiguresMap figures = group_figures(runtime, *snapshot, now);
  const std::set<std::string> limited =
      runtime.store()->side().limited_accounts.with([](std::set<std::string>& set) { return set; });
  plan.moves = continuity::plan_seat_moves(*snapshot, figures, signed_in_account_ids(runtime, {"claude", "codex"}),
                                           limited, plan.refreshed, now);
  plan.report = build_balancing_report(*snapshot, figures, limited, plan.refreshed, plan.moves, now);
  return plan;
}

}  // namespace

Task<void> balancing_step(RuntimeState& runtime, int64_t now) {
  if (!runtime.balancing().pass_gate(now)) co_return;
  std::optional<Plan> plan = run_blocking([&] { return plan_step(runtime, now); });
  if (!plan) co_return;
  StepGuard step = co_await runtime.step_lock().acquire("balance");
  run_blocking([&] {
    Result<BalancingSettings> again = runtime.balancing().read(runtime.data_dir());
    if (!again.ok() || !(*again == plan->read)) return;
    const bool changed =
        run_balancing_pass(*runtime.store(), runtime.data_dir(), plan->refreshed, plan->moves, now);
    if ((changed || plan->lists_changed) && !save_balancing_settings(runtime.data_dir(), plan->refreshed).ok()) {
      log_event("balancing", {{"settings", "unwritten"}});
    }
    runtime.balancing().replace(plan->refreshed);
    runtime.balancing().set_last_report(std::move(plan->report));
  });
}

}  // namespace lanternwick
