#include "runtime/monitor/machine_feed_step.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "async/blocking.h"
#include "core/accounts/machine_registry.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/balancing_settings.h"
#include "core/limits/remote_room.h"
#include "core/log/event_log.h"
#include "runtime/operations/operation_classes.h"

namespace lanternwick {
namespace {

constexpr int64_t kFeedGap = 60;

bool usable_record(const MachineRead* read) { return read != nullptr && read->as_of.has_value() && read->failures <= 2; }

bool listed_short(const MachineRead& read, const Loan& loan) {
  const auto lists = [&](const std::optional<std::vector<ShortGroup>>& list) {
    return list && std::any_of(list->begin(), list->end(), [&](const ShortGroup& g) {
             return g.pool == loan.group && g.provider == loan.provider;
           });
  };
  return lists(read.short_groups) || lists(read.at_risk_groups);
}

const Machine* registered_machine(const Snapshot& snapshot, std::string_view name) {
  for (const Machine& m : snapshot.machines) {
    if (find_name_ignore_case(m, name)) return &m;
  }
  return nullptr;
}

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

json::Value text(const std::string& s) { return json::Value::string(s); }

json::Value machine_feed_row(const MachineFeedResult& result, const std::string& outcome,
                             std::optional<int64_t> lease_until, int64_t now) {
  const MachineMove& m = result.move;
  json::Value entry;
  if (m.kind == MachineMove::Kind::lend) {
    entry = json::Value::object({
        {"account", text(m.account)},
        {"act", text("lend")},
        {"critical", json::Value::boolean(m.critical)},
        {"from", text(m.from)},
        {"group", text(m.group)},
        {"lease_until", lease_until ? json::Value::signed_integer(*lease_until) : json::Value::null()},
        {"machine", text(m.machine)},
        {"outcome", text(outcome)},
        {"provider", text(std::string(provider_name(m.provider)))},
    });
  } else {
    entry = json::Value::object({
        {"account", text(m.account)},
        {"act", text("recall")},
        {"from", text(m.from)},
        {"machine", text(m.machine)},
        {"outcome", text(outcome)},
        {"reason", text(m.reason)},
    });
  }
  return json::Value::object({{"at", json::Value::signed_integer(now)}, {"machine_feed", std::move(entry)}});
}

Operation operation_for(const MachineMove& move, uint32_t lease_hours) {
  if (move.kind == MachineMove::Kind::lend) {
    op::SendAccount send;
    send.id = move.account;
    send.to = move.machine;
    send.pool = move.group;
    send.delegate = true;
    send.lease_hours = lease_hours;
    return send;
  }
  op::RecallAccount recall;
  recall.id = move.account;
  recall.from = move.machine;
  recall.pool = move.from;
  return recall;
}

}  // namespace

LendNeed lend_still_needed(const Snapshot& snapshot, const Machine& machine, const MachineRead* read, bool critical,
                           const std::vector<std::string>& given, int64_t lookahead, int64_t now) {
  if (!usable_record(read)) return {};
  const std::optional<RemoteGroupRoom> room = remote_group_room(snapshot, machine, read, critical, lookahead, now);
  if (!room) return {};
  if (!room->in_use) return {LendNeed::Decision::not_needed, 0};
  uint64_t uncovered = 0;
  for (const std::string& id : remote_room_accounts(snapshot, machine, *read, lookahead, now)) {
    if (!listed(given, id)) ++uncovered;
  }
  return {LendNeed::Decision::needed, uncovered};
}

void machine_feed_bookkeeping(RuntimeState& runtime, const std::vector<MachineFeedResult>& results,
                              const Snapshot& snapshot, const RemoteUsage& remote, int64_t now) {
  Result<BalancingSettings> read = runtime.balancing().read(runtime.data_dir());
  if (!read.ok()) return;
  BalancingSettings settings = std::move(*read);
  MachineFeed& feed = settings.machine_feed;
  const int64_t lease = static_cast<int64_t>(effective_lease_hours(feed)) * 3600;
  std::vector<json::Value> rows;
  for (const MachineFeedResult& r : results) {
    const MachineMove& m = r.move;
    std::optional<int64_t> lease_until;
    if (m.kind == MachineMove::Kind::recall) {
      if (r.done) {
        std::erase_if(feed.lent, [&](const Loan& l) { return l.account == m.account; });
      } else if (m.reason == "home_gap") {
        feed.failed_at[m.machine] = now;
      }
    } else if (r.done) {
      std::erase_if(feed.lent, [&](const Loan& l) { return l.account == m.account; });
      lease_until = now + lease;
      feed.lent.push_back(
          Loan{m.account, std::string(provider_name(m.provider)), m.machine, m.group, m.from, now, *lease_until});
      feed.sent_at[m.machine] = now;
    } else {
      feed.failed_at[m.machine] = now;
    }
    rows.push_back(machine_feed_row(r, r.done ? "done" : "machine_feed_failed", lease_until, now));
  }

  const int64_t lookahead = static_cast<int64_t>(effective_lookahead_minutes(settings)) * 60;
  const std::vector<Loan> standing = feed.lent;
  bool renewed = false;
  for (Loan& loan : feed.lent) {
    const Machine* machine = registered_machine(snapshot, loan.machine);
    if (machine == nullptr) continue;
    const bool critical = listed(settings.critical, machine->pool);
    const uint64_t limit = critical || listed(settings.tracks, machine->pool) ? effective_ready(settings) : 1;
    std::vector<std::string> here;
    for (const Loan& other : standing) {
      if (other.machine == loan.machine) here.push_back(other.account);
    }
    const auto found = remote.find(machine->name);
    const MachineRead* record = found == remote.end() ? nullptr : &found->second;
    const LendNeed need = lend_still_needed(snapshot, *machine, record, critical, here, lookahead, now);
    const bool needed = (need.decision == LendNeed::Decision::needed && need.uncovered < limit) ||
                        (usable_record(record) && listed_short(*record, loan));
    if (needed && loan.lease_until < now + lease) {
      loan.lease_until = now + lease;
      renewed = true;
    }
  }

  if (renewed || !results.empty()) {
    if (!save_balancing_settings(runtime.data_dir(), settings).ok()) log_event("machine_feed", {{"settings", "unwritten"}});
    runtime.balancing().replace(settings);
  }
  if (!rows.empty() && !append_balancing_log(runtime.data_dir(), rows).ok()) {
    log_event("machine_feed", {{"journal", "unwritten"}});
  }
}

Task<void> run_machine_feed_step(RuntimeState& runtime, int64_t now) {
  Result<BalancingSettings> settings = run_blocking([&] { return runtime.balancing().read(runtime.data_dir()); });
  if (!settings.ok()) co_return;
  if (!settings->machine_feed.on && settings->machine_feed.lent.empty()) co_return;
  // Claimed before any work, so a run that fails later still counts; of two callers that read
  // the same mark only one runs.
  int64_t ran_at = runtime.machine_feed_ran_at().load();
  if (ran_at != 0 && now >= ran_at && now - ran_at < kFeedGap) co_return;
  if (!runtime.machine_feed_ran_at().compare_exchange_strong(ran_at, now)) co_return;
  struct Inputs {
    Snapshot snapshot;
    RemoteUsage remote;
    std::vector<MachineMove> plan;
  };
  // One copy of the store and one reading of the remote usage: the plan is made from them, and
  // the bookkeeping judges the loans by the same.
  std::optional<Inputs> inputs = run_blocking([&]() -> std::optional<Inputs> {
    Result<Snapshot> copied = snapshot_copy(*runtime.store());
    if (!copied.ok()) return std::nullopt;
    Inputs taken{std::move(*copied), read_remote_usage(runtime.data_dir()), {}};
    taken.plan = machine_feed_plan_now(runtime, taken.snapshot, *settings, taken.remote, now);
    return taken;
  });
  if (!inputs) co_return;
  const uint32_t lease_hours = effective_lease_hours(settings->machine_feed);
  std::shared_ptr<RuntimeState> shared = runtime.shared_from_this();
  std::vector<MachineFeedResult> results;
  for (const MachineMove& move : inputs->plan) {
    Result<json::Value> answer = Error{kNotInThisBuild};
    if (NestedOperationRunner runner = runtime.nested_runner()) {
      // Named: GCC 12 destroys a temporary argument inside a co_await twice.
      Operation operation = operation_for(move, lease_hours);
      std::shared_ptr<RuntimeState> for_run = shared;
      TaskContext context;
      answer = co_await runner(std::move(operation), std::move(for_run), std::move(context));
    }
    const bool done = answer.ok();
    log_event("machine_feed", {{"act", move.kind == MachineMove::Kind::lend ? "lend" : "recall"},
                               {"outcome", done ? "done" : "failed"}});
    results.push_back(MachineFeedResult{move, done});
  }
  StepGuard step = co_await runtime.step_lock().acquire("balance");
  run_blocking([&] { machine_feed_bookkeeping(runtime, results, inputs->snapshot, inputs->remote, now); });
}

}  // namespace lanternwick
