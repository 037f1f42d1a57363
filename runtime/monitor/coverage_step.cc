#include "runtime/monitor/coverage_step.h"

#include <algorithm>
#include <tuple>

#include "core/balancing/group_lists.h"
#include "core/files/private_storage.h"
#include "core/limits/capacity_signals.h"
#include "core/limits/coverage_report.h"
#include "core/balancing/coverage_rows.h"
#include "core/limits/remote_room.h"
#include "core/log/event_log.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/monitor/demand_figures.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {
namespace {

constexpr int64_t kRunEverySeconds = 60;
constexpr size_t kAtRiskLimit = 64;

bool listed(const std::vector<std::string>& list, const std::string& group) {
  return std::find(list.begin(), list.end(), group) != list.end();
}

// The stamp is taken before any work, so a run that fails later still counts.
bool take_run_stamp(RuntimeState& runtime, int64_t now) {
  int64_t stamp = runtime.coverage_run_stamp().load();
  if (stamp != 0 && now >= stamp && now - stamp < kRunEverySeconds) return false;
  return runtime.coverage_run_stamp().compare_exchange_strong(stamp, now);
}

int64_t since_of(const CoverageState& previous, const std::string& pool, const std::string& provider, int64_t now) {
  for (const CoverageGap& g : previous.gaps) {
    if (g.pool == pool && g.provider == provider) return g.since;
  }
  return now;
}

std::string provider_of_group(const Snapshot& snapshot, const std::string& pool) {
  for (const Account& a : snapshot.accounts) {
    if (a.pool == pool) return std::string(provider_name(a.provider));
  }
  return "claude";
}

uint8_t layer_of(const BalancingSettings& settings, const std::string& pool) {
  if (listed(settings.critical, pool)) return 1;
  return listed(settings.tracks, pool) ? 2 : 3;
}

void sort_gaps(std::vector<CoverageGap>& gaps) {
  std::stable_sort(gaps.begin(), gaps.end(), [](const CoverageGap& a, const CoverageGap& b) {
    const int ra = a.critical ? 1 : a.layer;
    const int rb = b.critical ? 1 : b.layer;
    return std::tie(ra, a.pool, a.provider) < std::tie(rb, b.pool, b.provider);
  });
}

bool group_on_a_machine(const Snapshot& snapshot, const std::string& pool) {
  return std::any_of(snapshot.machines.begin(), snapshot.machines.end(),
                     [&](const Machine& m) { return m.pool == pool; });
}

}  // namespace

std::vector<CoverageRow> coverage_rows_now(RuntimeState& runtime, const Snapshot& snapshot,
                                           const BalancingSettings& settings, int64_t now) {
  const GroupFiguresMap use = group_figures(runtime, snapshot, now);
  const RecentUse recent = recent_use(runtime, snapshot, now);
  RoomSets sets;
  // An account whose sign-in ended cannot serve, whatever its last reading says.
  for (std::string& id : runtime.seen_credentials()->collect_ended_sign_ins(*runtime.store())) {
    sets.sign_in_required.insert(std::move(id));
  }
  sets.held = runtime.store()->side().limited_accounts.copy();
  return group_coverage_rows(snapshot, use, recent, sets, settings, now);
}

void update_coverage_state(RuntimeState& runtime, int64_t now) {
  if (!take_run_stamp(runtime, now)) return;
  const std::filesystem::path& data_dir = runtime.data_dir();
  Result<BalancingSettings> read = runtime.balancing().read(data_dir);
  if (!read.ok()) return;
  Result<Snapshot> copied = snapshot_copy(*runtime.store());
  if (!copied.ok()) return;
  const Snapshot& snapshot = *copied;
  BalancingSettings settings = *read;
  refresh_group_lists(settings, snapshot);

  const std::vector<CoverageRow> rows = coverage_rows_now(runtime, snapshot, settings, now);

  const RemoteUsage remote = snapshot.machines.empty() ? RemoteUsage{} : read_remote_usage(data_dir);
  const CoverageState previous = read_coverage_report(data_dir);

  CoverageState next;
  for (const CoverageRow& row : rows) {
    if (row.room != 0 || row.idle) continue;
    if (row.group == "default" && !row.in_use && !row.critical) continue;
    const std::string provider(provider_name(row.provider));
    next.gaps.push_back(CoverageGap{row.group, provider, std::nullopt, since_of(previous, row.group, provider, now),
                                    row.critical, row.layer, row.accounts, row.fed});
  }
  const int64_t lookahead = static_cast<int64_t>(effective_lookahead_minutes(settings)) * 60;
  for (const Machine& machine : snapshot.machines) {
    const bool critical = listed(settings.critical, machine.pool);
    const auto entry = remote.find(machine.name);
    const std::optional<RemoteGroupRoom> room = remote_group_room(
        snapshot, machine, entry == remote.end() ? nullptr : &entry->second, critical, lookahead, now);
    if (!room || room->room != 0 || !room->in_use || room->account_count == 0) continue;
    const std::string provider = provider_of_group(snapshot, machine.pool);
    next.gaps.push_back(CoverageGap{machine.pool, provider, machine.name, since_of(previous, machine.pool, provider, now),
                                    critical, layer_of(settings, machine.pool), room->account_count, false});
  }
  sort_gaps(next.gaps);

  const int64_t horizon = static_cast<int64_t>(effective_runway_minutes(settings)) * 60;
  if (horizon > 0) {
    std::vector<const CoverageRow*> candidates;
    for (const CoverageRow& row : rows) {
      if (row.room == 0 || row.idle || !row.in_use) continue;
      if (!listed(settings.critical, row.group) && !listed(settings.tracks, row.group)) continue;
      if (!group_on_a_machine(snapshot, row.group)) candidates.push_back(&row);
    }
    // The forecast is the costly part: it runs only when some row could be at risk.
    const json::Value forecast = candidates.empty() ? json::Value() : run_forecast(snapshot, settings, nullptr, now);
    for (const CoverageRow* row : candidates) {
      if (next.at_risk.size() >= kAtRiskLimit) break;
      const std::optional<int64_t> dry = group_dry_time(forecast, row->group);
      if (dry && *dry < now + horizon) {
        next.at_risk.push_back(AtRisk{row->group, std::string(provider_name(row->provider)), row->critical});
      }
    }
  }

  const CoverageState current = read_coverage_report(data_dir);
  std::vector<const CoverageGap*> fresh;
  for (const CoverageGap& gap : next.gaps) {
    const bool known = std::any_of(current.gaps.begin(), current.gaps.end(), [&](const CoverageGap& g) {
      return g.pool == gap.pool && g.provider == gap.provider;
    });
    if (!known) fresh.push_back(&gap);
  }
  if (!(next == current) && !write_private_file((data_dir / kCoverageFile).string(), coverage_report_text(next)).ok()) {
    log_event("coverage", {{"file", "unwritten"}});
  }
  bool feed_wanted = false;
  for (const CoverageGap* gap : fresh) {
    const std::string pool = gap->machine ? "machine:" + *gap->machine + ":" + gap->pool : gap->pool;
    record_capacity_signal(data_dir, Signal{now, "no_account", pool, gap->provider, std::nullopt, gap->critical});
    if (!gap->machine && gap->fed) feed_wanted = true;
  }
  if (!fresh.empty()) {
    log_event("coverage", {{"new_gaps", static_cast<uint64_t>(fresh.size())},
                           {"gaps", static_cast<uint64_t>(next.gaps.size())}});
  }
  if (feed_wanted) store_balance_slot(runtime, now);
}

}  // namespace lanternwick
