#include "runtime/monitor/balancing_step.h"

#include "async/blocking.h"
#include "core/balancing/balancing_pass.h"
#include "core/balancing/balancing_report.h"
#include "core/balancing/feed_pass.h"
#include "core/balancing/group_lists.h"
#include "core/continuity/seat_moves.h"
#include "core/limits/remote_room.h"
#include "core/log/event_log.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/monitor/continuity_step.h"

namespace lanternwick {
namespace {

bool balancing_wanted(const BalancingSettings& s) {
  return !s.groups.empty() || !s.lent.empty() || !s.fed.empty() || !s.critical.empty() || !s.tracks.empty();
}

}  // namespace

namespace {

// What the feed reads of the statistics and the forecast besides the demand figures. The
// forecast, the costly part, runs only when a critical or tracked group could need a runway.
FeedForecast feed_forecast(RuntimeState& runtime, const Snapshot& snapshot, const BalancingSettings& settings,
                           int64_t now) {
  const RecentUse recent = recent_use(runtime, snapshot, now);
  FeedForecast forecast;
  forecast.idle_known = recent.week_of_history;
  forecast.recent = recent.refused;
  forecast.not_idle = recent.used_today;
  forecast.kept = recent.recent_accounts;
  for (const Account& a : snapshot.accounts) {
    if (account_limit_state(a, now) == "idle") forecast.idle_accounts.insert(a.id);
  }
  const bool layered = !settings.critical.empty() || !settings.tracks.empty();
  if (layered && effective_runway_minutes(settings) > 0) {
    const json::Value report = run_forecast(snapshot, settings, nullptr, now);
    for (const std::string& group : group_names_with_default(snapshot)) {
      if (std::optional<int64_t> dry = group_dry_time(report, group)) forecast.ready_lasts_until[group] = *dry;
    }
  }
  return forecast;
}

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
  FeedAccountSets sets;
  sets.limited = runtime.store()->side().limited_accounts.copy();
  sets.current = signed_in_account_ids(runtime, {"claude", "codex"});
  const std::vector<std::string> ended = runtime.seen_credentials()->collect_ended_sign_ins(*runtime.store());
  sets.sign_in.insert(ended.begin(), ended.end());
  plan.moves = continuity::plan_seat_moves(*snapshot, figures, sets.current, {sets.limited, sets.sign_in},
                                           plan.refreshed, now);
  std::set<std::string> moved;
  for (const BalanceMove& move : plan.moves) moved.insert(move.account);
  const FeedForecast forecast = feed_forecast(runtime, *snapshot, plan.refreshed, now);
  std::vector<BalanceMove> fed =
      run_feed_pass(feed_context(*snapshot, figures, forecast, sets, plan.refreshed, now), moved);
  plan.moves.insert(plan.moves.end(), std::make_move_iterator(fed.begin()), std::make_move_iterator(fed.end()));
  plan.report = build_balancing_report(*snapshot, figures, sets.limited, sets.sign_in, plan.refreshed, plan.moves, now);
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
