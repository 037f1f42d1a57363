#include "core/continuity/continuity_pass.h"

#include <algorithm>

#include "base/identifiers.h"
#include "base/saturating.h"

#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/seat_lease.h"
#include "core/balancing/balancing_pass.h"
#include "core/continuity/continuity_journal.h"
#include "core/continuity/continuity_report.h"
#include "core/continuity/continuity_scout.h"
#include "core/log/digest_files.h"
#include "core/log/event_log.h"
#include "core/organizations/organization_changes.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "core/limits/account_room.h"
#include "core/limits/remote_room.h"

namespace lanternwick::continuity {
namespace {

constexpr char kOwnerDesktop[] = "@orvane/desktop/ceo";

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}
json::Value time_or_null(const std::optional<int64_t>& t) {
  return t ? json::Value::signed_integer(*t) : json::Value::null();
}
json::Value text(std::string s) { return json::Value::string(std::move(s)); }
json::Value integer(int64_t n) { return json::Value::signed_integer(n); }

json::Value record(int64_t now, const char* kind, json::Value::Members members) {
  members.push_back({"at", integer(now)});
  members.push_back({"kind", text(kind)});
  return sorted_keys(json::Value::object(std::move(members)));
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The owner's desktop folder: ends with "/@orvane/desktop/ceo" or holds it between slashes.
bool owner_desktop_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string tail = std::string("/") + kOwnerDesktop;
  if (folder.size() >= tail.size() && folder.compare(folder.size() - tail.size(), tail.size(), tail) == 0) return true;
  return folder.find(tail + "/") != std::string::npos;
}

const json::Value* forecast_entry(const json::Value& forecast, const std::string& id) {
  const json::Value* accounts = forecast.is_object() ? forecast.find("accounts") : nullptr;
  if (!accounts || !accounts->is_array()) return nullptr;
  for (const json::Value& a : accounts->items()) {
    const json::Value* a_id = a.is_object() ? a.find("id") : nullptr;
    if (a_id && a_id->is_string() && a_id->as_string() == id) return &a;
  }
  return nullptr;
}

std::optional<int64_t> window_resets_at(const json::Value& entry, const char* window) {
  const json::Value* w = entry.find(window);
  const json::Value* at = w && w->is_object() ? w->find("resets_at") : nullptr;
  int64_t t = 0;
  if (!at || !at->is_integer() || !at->get_i64(t)) return std::nullopt;
  return t;
}

// A seat of another machine as the forecast sees it: it has room when its account is ready or
// idle there, is back when the window that holds it resets, and serves no group here. Its usage
// is weighed as 0 when the account's reading has a feature window and as unknown otherwise.
void read_forecast_seat(const Snapshot& snapshot, const json::Value& entry, StepSeat& seat) {
  const json::Value* state_value = entry.find("state");
  const std::string state = state_value && state_value->is_string() ? state_value->as_string() : "unknown";
  seat.room = state == "ready" || state == "idle";
  seat.free_at = state == "spent"     ? window_resets_at(entry, "seven_day")
                 : state == "waiting" ? window_resets_at(entry, "five_hour")
                                      : std::nullopt;
  seat.serves.clear();
  const Account* account = find_account(snapshot, seat.account);
  const bool feature = account && account->usage &&
                       std::any_of(account->usage->windows.begin(), account->usage->windows.end(), is_feature_window);
  seat.used_percent = feature ? std::optional<double>(0) : std::nullopt;
}

// The seats the scout chooses from for `group`: none of a switched-off group; each seat of this
// computer without room for the group it already serves and weighed without feature windows; and
// each seat of another machine as the forecast gives it, none that the forecast does not list.
void keep_scout_seats(const Snapshot& snapshot, const json::Value& forecast, const std::string& group,
                      std::vector<StepSeat>& seats) {
  std::erase_if(seats, [&](const StepSeat& seat) {
    const Project* own = find_group(snapshot, seat.group);
    return (own != nullptr && own->off) || (seat.machine && !forecast_entry(forecast, seat.account));
  });
  for (StepSeat& seat : seats) {
    if (seat.machine) {
      read_forecast_seat(snapshot, *forecast_entry(forecast, seat.account), seat);
      continue;
    }
    if (has(seat.serves, group)) seat.room = false;
    const Account* account = find_account(snapshot, seat.account);
    seat.used_percent = account && account->usage ? highest_used_percent(*account->usage) : std::nullopt;
  }
}

json::Value day_json(const Day& day) {
  json::Value::Members steps;
  for (const auto& [rung, count] : day.steps) steps.push_back({rung, json::Value::unsigned_integer(count)});
  auto n = [](uint32_t v) { return json::Value::unsigned_integer(v); };
  return json::Value::object({{"day", text(day.day)},
                              {"holds", n(day.holds)},
                              {"lends", n(day.lends)},
                              {"lends_refused", n(day.lends_refused)},
                              {"owner_tasks", n(day.owner_tasks)},
                              {"quiet_with_room", n(day.quiet_with_room)},
                              {"returns", n(day.returns)},
                              {"scouts", n(day.scouts)},
                              {"steps", json::Value::object(std::move(steps))},
                              {"waits_gone", n(day.waits_gone)},
                              {"waits_opened", n(day.waits_opened)},
                              {"waits_overdue", n(day.waits_overdue)},
                              {"waits_resumed", n(day.waits_resumed)},
                              {"waits_resumed_in_bound", n(day.waits_resumed_in_bound)},
                              {"waits_resumed_reset_unknown", n(day.waits_resumed_reset_unknown)}});
}

struct Pass {
  AccountStore& store;
  const std::filesystem::path& data_dir;
  State& state;
  const ContinuityInputs& inputs;
  int64_t now;
  std::map<std::string, std::vector<const LimitWait*>> in_need;
  std::set<std::string> protected_groups;
  std::set<std::string> lent_this_pass;
  std::map<std::string, ContinuityStep> decisions;
  json::Value decided = json::Value::array();
  std::vector<json::Value> journal;

  void roll_day() {
    const std::string day = utc_day_text(now);
    if (day == state.today.day) return;
    const Day ending = state.today;
    if (!(normalized_continuity_state(state).today == Day{}) && !ending.day.empty()) {
      json::Value::Members m = day_json(ending).members();
      if (inputs.token_requests) {
        uint64_t sum = 0;
        json::Value::Members by_group;
        for (const auto& [group, count] : *inputs.token_requests) {
          sum += count;
          by_group.push_back({group, json::Value::unsigned_integer(count)});
        }
        m.push_back({"token_requests_from_subscription_groups", json::Value::unsigned_integer(sum)});
        m.push_back({"token_requests_by_group", json::Value::object(std::move(by_group))});
      } else {
        m.push_back({"token_requests_from_subscription_groups", json::Value::null()});
        m.push_back({"token_requests_unread", json::Value::boolean(true)});
      }
      journal.push_back(record(now, "daily", std::move(m)));
    }
    state.today = Day{};
    state.today.day = day;
    state.quiet_counted.clear();
  }

  void build_protected() {
    for (const std::string& g : inputs.balancing.critical) protected_groups.insert(g);
    for (const std::string& g : inputs.balancing.tracks) protected_groups.insert(g);
    for (const Project& group : inputs.snapshot.projects) {
      for (const std::string& folder : group.folders) {
        if (owner_desktop_folder(folder) ||
            (!inputs.registry_unmeasured && inputs.registry_protects && inputs.registry_protects(folder))) {
          protected_groups.insert(group.pool);
          break;
        }
      }
    }
  }

  void judge_loans() {
    std::vector<Loan> kept;
    for (Loan loan : state.loans) {
      const Account* account = nullptr;
      for (const Account& a : inputs.snapshot.accounts) {
        if (a.id == loan.account) {
          account = &a;
          break;
        }
      }
      std::string reason;
      std::string outcome = "done";
      if (!account || !group_shares_account(inputs.snapshot, *account, loan.to) || account->pool == loan.to) {
        reason = "share_gone";
      } else if (in_need.contains(loan.from)) {
        reason = "home_needs";
      } else if (in_need.contains(loan.to)) {
        loan.needed_at = now;
        kept.push_back(std::move(loan));
        continue;
      } else if (saturating_sub(now, std::max(loan.at, loan.needed_at)) > kReturnQuietSeconds - 1) {
        reason = "quiet";
      } else {
        kept.push_back(std::move(loan));
        continue;
      }
      if (reason != "share_gone") {
        outcome = apply_group_balancing(store, loan.to, loan.account, false).ok() ? "done" : "failed";
      }
      journal.push_back(record(now, "return",
                               {{"account", text(loan.account)},
                                {"from", text(loan.from)},
                                {"to", text(loan.to)},
                                {"reason", text(reason)},
                                {"outcome", text(outcome)}}));
      if (outcome == "failed") {
        kept.push_back(std::move(loan));
      } else {
        ++state.today.returns;
      }
    }
    state.loans = std::move(kept);
  }

  StepContext context_for(const std::string& group, bool model_waits_only) const {
    StepContext c;
    c.group = group;
    c.seats = continuity_seats(inputs.snapshot, inputs.windows, inputs.balancing, inputs.claude_accounts_in_use,
                               inputs.remote, model_waits_only, now);
    for (StepSeat& seat : c.seats) {
      const bool on_loan = std::any_of(state.loans.begin(), state.loans.end(),
                                       [&](const Loan& l) { return l.account == seat.account; });
      if (on_loan || lent_this_pass.contains(seat.account)) seat.movable = false;
    }
    c.protected_groups = protected_groups;
    c.held = {Rung::move, Rung::engine};
    if (!inputs.snapshot.organizations.empty()) c.group_context = group_organizations(inputs.snapshot, group);
    c.engine = chain_next_engine(inputs.snapshot, group);
    c.protected_unread = inputs.registry_unmeasured;
    return c;
  }

  void step_group(const std::string& group, const std::vector<const LimitWait*>& waits) {
    const bool model_waits_only = std::all_of(waits.begin(), waits.end(),
                                              [](const LimitWait* w) { return w->scope == LimitWait::Scope::model; });
    const ContinuityStep decision = choose_continuity_step(context_for(group, model_waits_only));
    const auto sessions = static_cast<int64_t>(waits.size());
    for (const StepHold& h : decision.holds) {
      const bool open = std::any_of(state.holds.begin(), state.holds.end(),
                                    [&](const OpenHold& o) { return o.pool == group && o.rung == h.rung; });
      if (open) continue;
      state.holds.push_back(OpenHold{group, h.rung, h.code, now, h.account, h.machine, h.engine, h.prerequisite});
      ++state.today.holds;
      journal.push_back(record(now, "hold",
                               {{"pool", text(group)},
                                {"rung", rung_to_json(h.rung)},
                                {"code", text(h.code)},
                                {"account", text_or_null(h.account)},
                                {"from", text_or_null(h.from)},
                                {"machine", text_or_null(h.machine)},
                                {"engine", text_or_null(h.engine)},
                                {"prerequisite", text(h.prerequisite)},
                                {"sessions", integer(sessions)}}));
    }
    std::optional<std::string> outcome;
    bool record_step = false;
    if (decision.rung == Rung::lend) {
      record_step = true;
      if (decision.account && decision.from) {
        outcome = lend_seat(store, data_dir, *decision.account, *decision.from, group, "continuity", now);
        if (*outcome == "refused") {
          ++state.today.lends_refused;
        } else if (*outcome == "done") {
          state.loans.push_back(Loan{*decision.account, *decision.from, group, now, "continuity", now});
          lent_this_pass.insert(*decision.account);
          ++state.today.lends;
        }
      }
    } else {
      const auto last = state.last.find(group);
      record_step = last == state.last.end() || last->second != decision.rung;
    }
    if (record_step) {
      ++state.today.steps[rung_word(decision.rung)];
      journal.push_back(record(now, "step",
                               {{"pool", text(group)},
                                {"rung", rung_to_json(decision.rung)},
                                {"account", text_or_null(decision.account)},
                                {"from", text_or_null(decision.from)},
                                {"machine", text_or_null(decision.machine)},
                                {"engine", text_or_null(decision.engine)},
                                {"skipped", skipped_to_json(decision.skipped)},
                                {"earliest_reset", time_or_null(decision.earliest_reset)},
                                {"sessions", integer(sessions)},
                                {"outcome", text_or_null(outcome)}}));
    }
    state.last[group] = decision.rung;
    if (decision.rung != Rung::wait || !decision.holds.empty()) count_quiet(group, decision, waits);
    if (decision.rung == Rung::wait) keep_wait(group, decision, waits);
    decided.items().push_back(json::Value::object({{"decision", step_to_json(decision)},
                                                   {"outcome", text_or_null(outcome)},
                                                   {"pool", text(group)}}));
    decisions[group] = decision;
  }

  void count_quiet(const std::string& group, const ContinuityStep& decision, const std::vector<const LimitWait*>& waits) {
    for (const LimitWait* w : waits) {
      if (!(saturating_sub(now, w->stop_at) > kQuietBoundSeconds)) continue;
      const std::pair<std::string, int64_t> pair{w->session, w->stop_at};
      if (std::find(state.quiet_counted.begin(), state.quiet_counted.end(), pair) != state.quiet_counted.end()) continue;
      state.quiet_counted.push_back(pair);
      ++state.today.quiet_with_room;
      journal.push_back(record(now, "quiet_with_room",
                               {{"pool", text(group)},
                                {"session", text(w->session)},
                                {"stop_at", integer(w->stop_at)},
                                {"rung", rung_to_json(decision.rung)}}));
    }
  }

  void keep_wait(const std::string& group, const ContinuityStep& decision, const std::vector<const LimitWait*>& waits) {
    for (PoolWait& wait : state.waits) {
      if (wait.pool != group) continue;
      wait.sessions = waits.size();
      for (const LimitWait* w : waits) {
        if (!has(wait.session_ids, w->session)) wait.session_ids.push_back(w->session);
      }
      wait.earliest_reset = decision.earliest_reset;
      return;
    }
    PoolWait wait{group, now, decision.earliest_reset, waits.size(), {}, std::nullopt};
    for (const LimitWait* w : waits) wait.session_ids.push_back(w->session);
    state.waits.push_back(std::move(wait));
    ++state.today.waits_opened;
    journal.push_back(record(now, "wait_open",
                             {{"pool", text(group)},
                              {"earliest_reset", time_or_null(decision.earliest_reset)},
                              {"sessions", json::Value::unsigned_integer(waits.size())}}));
  }

  json::Value short_item(const std::string& group, int64_t dry_at, std::optional<int64_t> back) const {
    return json::Value::object({{"dry_at", integer(dry_at)}, {"next_back_at", time_or_null(back)}, {"pool", text(group)}});
  }

  // Looks half an hour ahead: every group about to run dry gets its next step, a lend carried
  // out at once; the groups that stay short until their accounts are back keep the owner task.
  json::Value scout() {
    json::Value moves = json::Value::array();
    std::vector<json::Value> shorts;
    for (const auto& [group, decision] : decisions) {
      if (decision.rung == Rung::wait) shorts.push_back(short_item(group, now, decision.earliest_reset));
    }
    const std::vector<DryGroup> dry =
        inputs.forecast ? dry_groups(*inputs.forecast, inputs.burn_rates, inputs.token_request_groups, now)
                        : std::vector<DryGroup>{};
    for (const DryGroup& g : dry) {
      if (decisions.contains(g.pool)) continue;
      const bool skipped = std::any_of(inputs.snapshot.projects.begin(), inputs.snapshot.projects.end(),
                                       [&](const Project& p) { return p.pool == g.pool && (p.tokens || p.off); });
      if (skipped) continue;
      // No session of the group waits yet: any seat that takes work has room.
      StepContext context = context_for(g.pool, /*model_waits_only=*/true);
      keep_scout_seats(inputs.snapshot, *inputs.forecast, g.pool, context.seats);
      const ContinuityStep decision = choose_continuity_step(context);
      std::optional<std::string> outcome;
      if (decision.rung == Rung::lend && decision.account && decision.from) {
        outcome = lend_seat(store, data_dir, *decision.account, *decision.from, g.pool, "continuity_scout", now);
        if (*outcome == "refused") {
          ++state.today.lends_refused;
        } else if (*outcome == "done") {
          state.loans.push_back(Loan{*decision.account, *decision.from, g.pool, now, "continuity_scout", now});
          lent_this_pass.insert(*decision.account);
          ++state.today.lends;
        }
      }
      journal.push_back(record(now, "scout",
                               {{"pool", text(g.pool)},
                                {"dry_at", integer(g.dry_at)},
                                {"next_back_at", time_or_null(g.next_back_at)},
                                {"rung", rung_to_json(decision.rung)},
                                {"account", text_or_null(decision.account)},
                                {"from", text_or_null(decision.from)},
                                {"machine", text_or_null(decision.machine)},
                                {"skipped", skipped_to_json(decision.skipped)},
                                {"outcome", text_or_null(outcome)}}));
      moves.items().push_back(json::Value::object({{"account", text_or_null(decision.account)},
                                                   {"outcome", text_or_null(outcome)},
                                                   {"pool", text(g.pool)},
                                                   {"rung", rung_to_json(decision.rung)}}));
      double chosen = 0;
      if (decision.account) {
        if (const json::Value* a = forecast_entry(*inputs.forecast, *decision.account)) chosen = remaining_percent_of(*a);
      }
      bool is_short = true;
      if (g.next_back_at && g.dry_at >= *g.next_back_at) {
        is_short = false;
      } else if (outcome == "done" && g.running && g.next_back_at && g.pace > 0 &&
                 dry_time(now, chosen + g.remaining, g.pace) >= *g.next_back_at) {
        is_short = false;
      }
      if (is_short) shorts.push_back(short_item(g.pool, g.dry_at, g.next_back_at));
    }
    keep_owner_task(shorts);
    return json::Value::object({{"move", std::move(moves)}, {"short", json::Value::array(std::move(shorts))}});
  }

  void keep_owner_task(std::vector<json::Value> shorts) {
    if (state.owner_task) {
      if (!shorts.empty()) {
        state.owner_task->pools = std::move(shorts);
        return;
      }
      journal.push_back(record(now, "owner_task_closed", {{"id", text(state.owner_task->id)}}));
      state.owner_task.reset();
      return;
    }
    if (shorts.empty()) return;
    Result<std::string> id = new_uuid_v4();
    if (!id.ok()) return;
    journal.push_back(record(now, "owner_task",
                             {{"id", text(*id)}, {"pools", json::Value::array(shorts)}, {"default", text(kOwnerTaskDefault)}}));
    state.owner_task = OwnerTask{*id, now, std::move(shorts), kOwnerTaskDefault};
    ++state.today.owner_tasks;
  }

  void upkeep() {
    std::vector<OpenHold> holds;
    for (OpenHold& hold : state.holds) {
      const auto d = decisions.find(hold.pool);
      const bool stays = d != decisions.end() && std::any_of(d->second.holds.begin(), d->second.holds.end(),
                                                             [&](const StepHold& h) { return h.rung == hold.rung; });
      if (stays) {
        holds.push_back(std::move(hold));
        continue;
      }
      journal.push_back(record(now, "hold_closed",
                               {{"pool", text(hold.pool)},
                                {"rung", rung_to_json(hold.rung)},
                                {"code", text(hold.code)},
                                {"since", integer(hold.since)}}));
    }
    state.holds = std::move(holds);

    std::vector<PoolWait> waits;
    for (PoolWait& wait : state.waits) {
      if (in_need.contains(wait.pool)) {
        if (wait.earliest_reset && !wait.overdue_at && saturating_sub(now, *wait.earliest_reset) > kResumeBoundSeconds) {
          wait.overdue_at = now;
          ++state.today.waits_overdue;
          journal.push_back(record(now, "wait_overdue",
                                   {{"pool", text(wait.pool)}, {"earliest_reset", integer(*wait.earliest_reset)}}));
        }
        waits.push_back(std::move(wait));
        continue;
      }
      end_wait(wait);
    }
    state.waits = std::move(waits);
  }

  void end_wait(const PoolWait& wait) {
    std::optional<int64_t> resumed_at;
    bool all = !wait.session_ids.empty();
    for (const std::string& session : wait.session_ids) {
      std::optional<int64_t> first;
      for (const auto& [id, at] : inputs.resume_records) {
        if (id == session && at >= wait.since && (!first || at < *first)) first = at;
      }
      if (!first) {
        all = false;
        break;
      }
      resumed_at = resumed_at ? std::max(*resumed_at, *first) : *first;
    }
    if (!all) {
      ++state.today.waits_gone;
      journal.push_back(record(now, "wait_gone",
                               {{"pool", text(wait.pool)},
                                {"since", integer(wait.since)},
                                {"earliest_reset", time_or_null(wait.earliest_reset)}}));
      return;
    }
    ++state.today.waits_resumed;
    std::optional<int64_t> lag;
    bool in_bound = false;
    if (wait.earliest_reset) {
      lag = saturating_sub(*resumed_at, *wait.earliest_reset);
      in_bound = *lag <= kResumeBoundSeconds;
      if (in_bound) ++state.today.waits_resumed_in_bound;
    } else {
      ++state.today.waits_resumed_reset_unknown;
    }
    journal.push_back(record(now, "wait_resumed",
                             {{"pool", text(wait.pool)},
                              {"since", integer(wait.since)},
                              {"resumed_at", integer(*resumed_at)},
                              {"earliest_reset", time_or_null(wait.earliest_reset)},
                              {"lag_seconds", time_or_null(lag)},
                              {"in_bound", json::Value::boolean(in_bound)}}));
  }
};

}  // namespace

bool scout_due(const State& state, int64_t now) {
  return state.last_scout == 0 || saturating_sub(now, state.last_scout) >= kScoutSeconds;
}

std::string utc_day_text(int64_t now) { return digest_day_text(digest_day_number(now)); }

std::vector<StepSeat> continuity_seats(const Snapshot& snapshot, const UsageWindowsState& windows,
                                       const BalancingSettings& balancing, const std::set<std::string>& in_use,
                                       const RemoteUsage& remote, bool model_waits_only, int64_t now) {
  const int64_t lookahead = static_cast<int64_t>(effective_lookahead_minutes(balancing)) * 60;
  std::map<std::string, std::vector<std::string>> room_by_pool;  // machine pool: accounts with room
  std::map<std::string, const Machine*> machine_of_pool;
  for (const Machine& m : snapshot.machines) {
    machine_of_pool.emplace(m.pool, &m);
    const auto read = remote.find(m.name);
    if (read != remote.end() && machine_read_is_current(read->second)) {
      room_by_pool[m.pool] = remote_room_accounts(snapshot, m, read->second, lookahead, now);
    }
  }
  std::vector<StepSeat> seats;
  for (const Account& account : snapshot.accounts) {
    if (account.provider != Provider::claude || account.kind != AccountKind::oauth) continue;
    StepSeat seat;
    seat.account = account.id;
    seat.group = account.pool;
    seat.serves = pools_served_by_account(snapshot, account);
    const ContextNames names = account_context_names(snapshot, account);
    seat.contexts = names.names;
    seat.isolated = names.isolated;
    if (account.usage) seat.used_percent = account.usage->used_percent;
    if (const auto m = machine_of_pool.find(account.pool); m != machine_of_pool.end()) {
      // Held by that machine (so marked elsewhere here); what rules it out is the same as for a
      // seat of this computer otherwise.
      seat.machine = m->second->name;
      seat.movable = !snapshot.assigned_to.contains(account.id) && !snapshot.delegated.contains(account.id) &&
                     !has(balancing.never_move, account.id);
      if (const auto room = room_by_pool.find(account.pool); room != room_by_pool.end()) {
        seat.room = has(room->second, account.id);
        const MachineRead& read = remote.at(m->second->name);
        const auto row = std::find_if(read.accounts.begin(), read.accounts.end(),
                                      [&](const AccountRead& r) { return r.id == account.id; });
        if (row != read.accounts.end()) {
          if (row->used_percent) seat.used_percent = row->used_percent;
          if (!seat.room) seat.free_at = row->resets_at;
        }
      }
      seats.push_back(std::move(seat));
      continue;
    }
    if (const auto w = windows.accounts.find(account.id); w != windows.accounts.end()) {
      // Sessions stopped at a model's own limit go on with another model, which needs only a seat
      // that takes work; the others keep their model, which a weekly limit in force may hold.
      seat.room = model_waits_only ? w->second.usable : w->second.clear;
      seat.free_at = w->second.free_at;
    }
    seat.movable = account_is_lendable(snapshot, account) && !has(balancing.never_move, account.id) &&
                   !in_use.contains(account.id);
    seats.push_back(std::move(seat));
  }
  return seats;
}

std::optional<std::string> chain_next_engine(const Snapshot& snapshot, const std::string& group) {
  const Chain* chosen = nullptr;
  for (const Chain& chain : snapshot.chains) {
    if (chain.scope == ChainScope::project(group)) chosen = &chain;
  }
  if (!chosen) {
    for (const Chain& chain : snapshot.chains) {
      if (chain.scope.kind == ChainScope::Kind::machine) {
        chosen = &chain;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  // Another engine only helps while it runs on a subscription: a paid one spends tokens instead.
  for (const Executor& e : chosen->executors) {
    if (e.agent != "claude-code" && !executor_spends_tokens(snapshot, e)) return e.agent;
  }
  return std::nullopt;
}

std::string lend_seat(AccountStore& store, const std::filesystem::path& data_dir, const std::string& account,
                      const std::string& from, const std::string& to, const std::string& actor, int64_t now) {
  SeatTransfer transfer = build_balancing_entry(kTransferBalancing, actor, account, from, to);
  // A seat the store knows goes only where its organizations allow (nothing holds it back while
  // the store has none); one it does not know is refused as unread.
  if (Result<std::shared_ptr<const Snapshot>> snapshot = read_store(store); snapshot.ok()) {
    if (const Account* held = find_account(**snapshot, account)) {
      ContextNames contexts = account_context_names(**snapshot, *held);
      transfer.seat_contexts = SeatContexts{std::move(contexts.names), std::move(contexts.isolated)};
      transfer.group_contexts.reset();
      if (!(*snapshot)->organizations.empty()) {
        GroupContext group = group_organizations(**snapshot, to);
        transfer.group_contexts = GroupContexts{std::move(group.names), group.isolated};
      }
    }
  }
  Result<SeatLease> lease = acquire_seat_lease(data_dir, transfer, now);
  if (!lease.ok()) return "refused";
  const Result<bool> shared = apply_group_balancing(store, to, account, true);
  // A share that changed nothing moved no seat, so the transfer did not happen. The transfer ends
  // now, not at the pass's start: the pass's steps and this share came between.
  lease->close(shared.ok() && *shared, store.clock().unix_now_secs());
  if (!shared.ok()) return "failed";
  return *shared ? "done" : "unchanged";
}

json::Value run_continuity_pass(AccountStore& store, const std::filesystem::path& data_dir, State& state,
                                const ContinuityInputs& inputs, int64_t now) {
  Pass pass{store, data_dir, state, inputs, now, {}, {}, {}, {}, json::Value::array(), {}};
  pass.roll_day();
  state.last_pass = now;
  for (const LimitWait& wait : inputs.limit_waits) {
    if (wait.pool) pass.in_need[*wait.pool].push_back(&wait);
  }
  pass.build_protected();
  pass.judge_loans();
  for (const auto& [group, waits] : pass.in_need) pass.step_group(group, waits);
  std::erase_if(state.last, [&](const auto& entry) { return !pass.in_need.contains(entry.first); });
  pass.upkeep();
  json::Value scout = json::Value::null();
  if (scout_due(state, now)) {
    state.last_scout = now;
    ++state.today.scouts;
    scout = pass.scout();
  }
  if (!pass.journal.empty() && !append_continuity_journal(data_dir, pass.journal).ok()) {
    log_event("continuity", {{"journal", "unwritten"}});
  }
  return json::Value::object({{"at", json::Value::signed_integer(now)},
                              {"decided", std::move(pass.decided)},
                              {"holds", open_holds_to_json(state.holds)},
                              {"loans", state_member_json(state, "loans")},
                              {"owner_task", state_member_json(state, "owner_task")},
                              {"scout", std::move(scout)},
                              {"waits", state_member_json(state, "waits")}});
}

}  // namespace lanternwick::continuity
