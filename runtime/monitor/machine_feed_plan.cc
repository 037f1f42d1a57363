#include "runtime/monitor/machine_feed_plan.h"

#include <algorithm>
#include <tuple>

#include "base/saturating.h"
#include "base/text.h"
#include "core/accounts/machine_registry.h"
#include "core/balancing/group_lists.h"
#include "core/limits/account_room.h"
#include "core/limits/remote_room.h"
#include "core/rules/organizations.h"
#include "runtime/handlers/usage_forecast.h"
#include "runtime/monitor/continuity_step.h"
#include "runtime/monitor/coverage_step.h"
#include "runtime/state/seen_credentials.h"

namespace lanternwick {
namespace {

constexpr int64_t kHoldAfterSend = 900;
constexpr int64_t kLentAtLeast = 3'600;
constexpr int64_t kMovedAtMostHourly = 3'600;
constexpr size_t kMostStandingSeats = 3;

// A send at `at`, or a failed one, holds the machine back until 900 s after it; a time after now
// (a clock set back) holds nothing. Times read from files or from another machine's report may be
// any 64-bit number, so ages here stop at the type's ends.
bool held_after_send(int64_t at, int64_t now) { return at <= now && saturating_sub(now, at) < kHoldAfterSend; }

bool listed(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool contains(const std::vector<std::string>& list, std::string_view text) { return listed(list, text); }

// A "priority" entry with a colon is meant for the machine its part before the first colon names.
bool priority_entry_applies(const std::string& entry, const Machine& machine) {
  const size_t colon = entry.find(':');
  return colon == std::string::npos || find_name_ignore_case(machine, std::string_view(entry).substr(0, colon));
}

const MachineRead* report_of(const RemoteUsage& remote, const Machine& machine) {
  const auto found = remote.find(machine.name);
  return found == remote.end() ? nullptr : &found->second;
}

// Current, and it carries the machine's short list.
bool usable_with_short_list(const MachineRead* read) {
  return read != nullptr && machine_read_is_current(*read) && read->short_groups.has_value();
}

const Machine* first_machine_named(const Snapshot& snapshot, std::string_view text) {
  for (const Machine& m : snapshot.machines) {
    if (find_name_ignore_case(m, text)) return &m;
  }
  return nullptr;
}

bool fed_machine(const MachineFeed& feed, const Machine& machine) {
  return std::any_of(feed.machines.begin(), feed.machines.end(),
                     [&](const std::string& name) { return find_name_ignore_case(machine, name); }) &&
         !machine_on_never_list(feed.never, machine);
}

std::vector<std::string> lent_accounts_to(const MachineFeed& feed, const Machine& machine) {
  std::vector<std::string> ids;
  for (const Loan& l : feed.lent) {
    if (find_name_ignore_case(machine, l.machine)) ids.push_back(l.account);
  }
  return ids;
}

bool planned_for(const std::vector<MachineMove>& planned, const std::string& account) {
  return std::any_of(planned.begin(), planned.end(), [&](const MachineMove& m) { return m.account == account; });
}

const CoverageRow* row_of(const std::vector<CoverageRow>& rows, std::string_view group, Provider provider) {
  for (const CoverageRow& r : rows) {
    if (r.group == group && r.provider == provider) return &r;
  }
  return nullptr;
}

std::optional<Provider> provider_named(std::string_view name) {
  if (name == provider_name(Provider::claude)) return Provider::claude;
  if (name == provider_name(Provider::codex)) return Provider::codex;
  return std::nullopt;
}

const Account* account_of(const Snapshot& snapshot, std::string_view id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

struct Planner {
  const Snapshot& snapshot;
  const std::vector<CoverageRow>& rows;
  const RemoteUsage& remote;
  const BalancingSettings& settings;
  const FeedExclusions& exclusions;
  int64_t now;
  int64_t lookahead;
  int64_t grace;
  std::vector<MachineMove> moves;
  std::set<std::string> chosen;

  const MachineFeed& feed() const { return settings.machine_feed; }
  bool critical(const std::string& pool) const { return listed(settings.critical, pool); }

  std::optional<MachineGroupRoom> room(const Machine& m, const std::vector<std::string>& given) const {
    return machine_group_room(snapshot, m, report_of(remote, m), critical(m.pool), given, lookahead, now);
  }

  // The group here the loan's seat belongs to is short of it.
  bool home_needs(const Loan& l) const {
    return std::any_of(rows.begin(), rows.end(), [&](const CoverageRow& r) {
      return r.group == l.from && provider_name(r.provider) == l.provider && r.room == 0 && !r.idle &&
             (r.in_use || r.critical);
    });
  }

  std::optional<std::string> recall_reason(const Loan& l) const {
    const Machine* m = first_machine_named(snapshot, l.machine);
    const MachineRead* read = m ? report_of(remote, *m) : nullptr;
    if (home_needs(l)) return "home_needs";
    if (now >= l.lease_until) return "lease_end";
    if (contains(settings.never_move, l.account) ||
        (m && (machine_on_never_list(feed().never, *m) || machine_group_on_never_list(feed().never, *m, l.group)))) {
      return "never_listed";
    }
    if (saturating_sub(now, l.at) < kLentAtLeast) return std::nullopt;
    if (usable_with_short_list(read)) {
      const std::optional<RemoteGroupRoom> there =
          remote_group_room(snapshot, *m, read, critical(m->pool), lookahead, now);
      if (there && there->in_use && contains(remote_room_accounts(snapshot, *m, *read, lookahead, now), l.account)) {
        return std::nullopt;
      }
      const auto wanted = [&](const std::optional<std::vector<ShortGroup>>& list) {
        return list && std::any_of(list->begin(), list->end(), [&](const ShortGroup& g) {
                 return g.pool == l.group && g.provider == l.provider;
               });
      };
      if (wanted(read->short_groups) || wanted(read->at_risk_groups)) return std::nullopt;
      return "not_needed";
    }
    if (m == nullptr) return std::nullopt;
    std::vector<std::string> given;
    for (const Loan& other : feed().lent) {
      if (other.machine == l.machine) given.push_back(other.account);
    }
    const std::optional<MachineGroupRoom> there = room(*m, given);
    if (!there) return std::nullopt;
    if (there->in_use) {
      const uint64_t want = group_layer(settings, m->pool) == GroupLayer::none ? 1 : effective_ready(settings);
      if (there->room < want) return std::nullopt;
    }
    return "not_needed";
  }

  void recalls() {
    for (const Loan& l : feed().lent) {
      if (std::optional<std::string> reason = recall_reason(l)) {
        MachineMove move;
        move.kind = MachineMove::Kind::recall;
        move.account = l.account;
        move.machine = l.machine;
        move.from = l.from;
        move.reason = *reason;
        moves.push_back(std::move(move));
      }
    }
  }

  std::vector<const CoverageRow*> candidate_rows() const {
    std::vector<const CoverageRow*> out;
    for (const CoverageRow& r : rows) {
      if (r.room == 0 && !r.idle && (r.in_use || r.critical) && r.group != "default") out.push_back(&r);
    }
    std::stable_sort(out.begin(), out.end(), [](const CoverageRow* a, const CoverageRow* b) {
      return std::tie(a->layer, a->group) < std::tie(b->layer, b->group);
    });
    return out;
  }

  bool failed_lately(const Machine& m) const {
    const auto found = feed().failed_at.find(m.name);
    return found != feed().failed_at.end() && held_after_send(found->second, now);
  }

  bool loaned(const std::string& account) const {
    return std::any_of(feed().lent.begin(), feed().lent.end(), [&](const Loan& l) { return l.account == account; });
  }

  // At most one idle account kept on another machine comes home for a gap here.
  void home_gap() {
    for (const CoverageRow* r : candidate_rows()) {
      for (const Machine& m : snapshot.machines) {
        if (!fed_machine(feed(), m) || failed_lately(m)) continue;
        for (const Account& a : snapshot.accounts) {
          if (a.pool != m.pool || a.provider != r->provider || !snapshot.elsewhere.contains(a.id)) continue;
          if (contains(settings.never_move, a.id) || loaned(a.id) || planned_for(moves, a.id)) continue;
          if (!account_fits_group(snapshot, r->group, a, settings.personal_serves)) continue;
          if (account_limit_state(a, now) != "idle") continue;
          const std::optional<MachineGroupRoom> left = room(m, {a.id});
          if (!left || left->room < 1) continue;
          MachineMove move;
          move.kind = MachineMove::Kind::recall;
          move.account = a.id;
          move.machine = m.name;
          move.from = r->group;
          move.reason = "home_gap";
          moves.push_back(std::move(move));
          return;
        }
      }
    }
  }

  // A lend of the first account one of `targets` can get; false when none can.
  bool lend_to_first(const Machine& m, const std::vector<std::pair<std::string, Provider>>& targets, int importance,
                     bool top_up, bool critical_lend) {
    for (const auto& target : targets) {
      LendChoice choice;
      choice.provider = target.second;
      choice.tracked_may_lend = importance == 1;
      choice.idle_only = top_up;
      choice.organization = feed_organization(feed(), m, target.first);
      choice.excluded = chosen;
      const std::optional<std::string> id =
          choose_account_to_lend(snapshot, rows, settings, exclusions, choice, now);
      if (!id) continue;
      const Account* a = account_of(snapshot, *id);
      MachineMove move;
      move.kind = MachineMove::Kind::lend;
      move.account = *id;
      move.provider = target.second;
      move.machine = m.name;
      move.group = target.first;
      move.from = a ? a->pool : std::string();
      move.critical = critical_lend;
      chosen.insert(*id);
      moves.push_back(std::move(move));
      return true;
    }
    return false;
  }

  size_t lent_here(const Machine& m, const std::string& group) const {
    return static_cast<size_t>(std::count_if(feed().lent.begin(), feed().lent.end(), [&](const Loan& l) {
      return find_name_ignore_case(m, l.machine) && l.group == group;
    }));
  }

  void remote_gaps(const std::vector<CoverageGap>& gaps) {
    std::vector<const CoverageGap*> due;
    for (const CoverageGap& g : gaps) {
      if (g.machine && (g.critical || saturating_sub(now, g.since) >= grace)) due.push_back(&g);
    }
    std::stable_sort(due.begin(), due.end(), [](const CoverageGap* a, const CoverageGap* b) {
      const int ka = a->critical ? 1 : a->layer, kb = b->critical ? 1 : b->layer;
      return std::tie(ka, a->since) < std::tie(kb, b->since);
    });
    for (const CoverageGap* g : due) {
      const std::optional<Provider> provider = provider_named(g->provider);
      if (!provider) continue;
      const Machine* m = nullptr;
      for (const Machine& candidate : snapshot.machines) {
        if (find_name_ignore_case(candidate, *g->machine) && candidate.pool == g->pool) {
          m = &candidate;
          break;
        }
      }
      if (m == nullptr || !fed_machine(feed(), *m)) continue;
      const std::optional<MachineGroupRoom> there = room(*m, {});
      if (!there || !there->in_use || there->room != 0 || !may_lend_to_machine(feed(), *m, moves, now)) continue;
      std::vector<std::pair<std::string, Provider>> targets;
      for (const ShortGroup& s : short_groups_to_feed(feed(), *m, report_of(remote, *m), g->provider)) {
        targets.emplace_back(s.pool, *provider);
      }
      std::vector<std::string> priority;
      for (const std::string& group : priority_groups_of_machine(feed(), *m)) {
        const bool listed_already = std::any_of(targets.begin(), targets.end(),
                                                [&](const auto& t) { return t.first == group; });
        if (!listed_already) priority.push_back(group);
      }
      std::stable_sort(priority.begin(), priority.end(), [&](const std::string& a, const std::string& b) {
        return lent_here(*m, a) < lent_here(*m, b);
      });
      for (const std::string& group : priority) targets.emplace_back(group, *provider);
      lend_to_first(*m, targets, g->critical ? 1 : g->layer, false, g->critical);
    }
  }

  bool recalled(const std::string& account) const {
    return std::any_of(moves.begin(), moves.end(), [&](const MachineMove& mv) {
      return mv.kind == MachineMove::Kind::recall && mv.account == account;
    });
  }

  // A seat lent for the target that still has room there, or that the report cannot have seen yet.
  bool seat_standing_for(const Machine& m, const MachineRead& read, const ShortGroup& target) const {
    const std::vector<std::string> with_room = remote_room_accounts(snapshot, m, read, lookahead, now);
    return std::any_of(feed().lent.begin(), feed().lent.end(), [&](const Loan& l) {
      if (!find_name_ignore_case(m, l.machine) || l.group != target.pool || l.provider != target.provider) return false;
      if (recalled(l.account)) return false;
      return contains(with_room, l.account) || !read.as_of || *read.as_of <= l.at;
    });
  }

  void short_groups() {
    for (const Machine& m : snapshot.machines) {
      if (!fed_machine(feed(), m)) continue;
      const MachineRead* read = report_of(remote, m);
      if (read == nullptr) continue;
      const std::optional<MachineGroupRoom> there = room(m, {});
      if (!there || !there->in_use || !may_lend_to_machine(feed(), m, moves, now)) continue;
      const std::vector<ShortGroup> short_list = short_groups_to_feed(feed(), m, read, std::nullopt);
      std::vector<ShortGroup> targets;
      for (const ShortGroup& s : short_list) {
        if (s.critical || saturating_sub(now, s.since) >= grace) targets.push_back(s);
      }
      if (machine_read_is_current(*read) && read->at_risk_groups) {
        std::vector<ShortGroup> at_risk;
        for (const ShortGroup& s : *read->at_risk_groups) {
          if (!group_may_be_fed(feed(), m, s.pool)) continue;
          const bool short_already = std::any_of(short_list.begin(), short_list.end(), [&](const ShortGroup& t) {
            return t.pool == s.pool && t.provider == s.provider;
          });
          if (!short_already) at_risk.push_back(s);
        }
        std::stable_sort(at_risk.begin(), at_risk.end(), [](const ShortGroup& a, const ShortGroup& b) {
          return std::make_tuple(!a.critical, a.pool) < std::make_tuple(!b.critical, b.pool);
        });
        targets.insert(targets.end(), at_risk.begin(), at_risk.end());
      }
      for (const ShortGroup& t : targets) {
        const std::optional<Provider> provider = provider_named(t.provider);
        if (!provider || seat_standing_for(m, *read, t)) continue;
        // One target at a time keeps each lend's importance its own.
        if (lend_to_first(m, {{t.pool, *provider}}, t.critical ? 1 : 3, false, t.critical)) break;
      }
    }
  }

  void top_ups() {
    for (const Machine& m : snapshot.machines) {
      const GroupLayer layer = group_layer(settings, m.pool);
      if (layer == GroupLayer::none || !fed_machine(feed(), m)) continue;
      const std::optional<MachineGroupRoom> there = room(m, lent_accounts_to(feed(), m));
      if (!there || !there->in_use || there->room == 0) continue;
      const size_t lent = lent_accounts_to(feed(), m).size();
      const size_t back = static_cast<size_t>(std::count_if(moves.begin(), moves.end(), [&](const MachineMove& mv) {
        return mv.kind == MachineMove::Kind::recall && find_name_ignore_case(m, mv.machine);
      }));
      const uint64_t standing = lent > back ? lent - back : 0;
      if (standing + there->room >= effective_ready(settings) || !may_lend_to_machine(feed(), m, moves, now)) continue;
      Provider provider = Provider::claude;
      for (const Account& a : snapshot.accounts) {
        if (a.pool == m.pool) {
          provider = a.provider;
          break;
        }
      }
      std::vector<std::pair<std::string, Provider>> targets;
      for (const std::string& group : priority_groups_of_machine(feed(), m)) targets.emplace_back(group, provider);
      lend_to_first(m, targets, static_cast<int>(layer), true, critical(m.pool));
    }
  }
};

}  // namespace

bool machine_on_never_list(const std::vector<std::string>& never, const Machine& machine) {
  return std::any_of(never.begin(), never.end(), [&](const std::string& entry) {
    return find_name_ignore_case(machine, entry) || eq_ignore_ascii_case(entry, machine.pool);
  });
}

bool machine_group_on_never_list(const std::vector<std::string>& never, const Machine& machine,
                                 std::string_view group) {
  for (const std::string& entry : never) {
    if (entry == group) return true;
    // Only the colon that leaves exactly the group's length after it can split "machine:group",
    // so "a:b:alpha" is the machine "a:b" and the group "alpha".
    if (entry.size() <= group.size()) continue;
    const size_t colon = entry.size() - group.size() - 1;
    const std::string_view view(entry);
    if (view[colon] == ':' && view.substr(colon + 1) == group && find_name_ignore_case(machine, view.substr(0, colon))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> priority_groups_of_machine(const MachineFeed& feed, const Machine& machine) {
  std::vector<std::string> kept;
  for (const std::string& entry : feed.priority) {
    const size_t colon = entry.find(':');
    std::string group;
    if (colon == std::string::npos) {
      group = entry;
    } else if (find_name_ignore_case(machine, std::string_view(entry).substr(0, colon))) {
      group = entry.substr(colon + 1);
    }
    if (group.empty() || group == "default" || machine_group_on_never_list(feed.never, machine, group)) continue;
    if (!contains(kept, group)) kept.push_back(group);
  }
  return kept;
}

bool group_may_be_fed(const MachineFeed& feed, const Machine& machine, std::string_view group) {
  if (group.empty() || group == "default") return false;
  if (machine_group_on_never_list(feed.never, machine, group)) return false;
  const bool some_apply = std::any_of(feed.priority.begin(), feed.priority.end(),
                                      [&](const std::string& entry) { return priority_entry_applies(entry, machine); });
  if (!some_apply) return true;
  return listed(priority_groups_of_machine(feed, machine), group);
}

bool may_lend_to_machine(const MachineFeed& feed, const Machine& machine, const std::vector<MachineMove>& planned,
                         int64_t now) {
  const size_t lent = lent_accounts_to(feed, machine).size();
  size_t back = 0;
  for (const MachineMove& m : planned) {
    if (m.kind == MachineMove::Kind::recall && find_name_ignore_case(machine, m.machine)) ++back;
  }
  if (lent > back && lent - back >= kMostStandingSeats) return false;
  std::vector<std::string> names{machine.name};
  names.insert(names.end(), machine.aliases.begin(), machine.aliases.end());
  for (const auto* times : {&feed.sent_at, &feed.failed_at}) {
    for (const std::string& name : names) {
      const auto found = times->find(name);
      if (found != times->end() && held_after_send(found->second, now)) return false;
    }
  }
  return std::none_of(planned.begin(), planned.end(), [&](const MachineMove& m) {
    return m.kind == MachineMove::Kind::lend && find_name_ignore_case(machine, m.machine);
  });
}

std::vector<ShortGroup> short_groups_to_feed(const MachineFeed& feed, const Machine& machine, const MachineRead* read,
                                             const std::optional<std::string>& provider) {
  std::vector<ShortGroup> out;
  if (!usable_with_short_list(read)) return out;
  for (const ShortGroup& g : *read->short_groups) {
    if (provider && g.provider != *provider) continue;
    if (group_may_be_fed(feed, machine, g.pool)) out.push_back(g);
  }
  std::stable_sort(out.begin(), out.end(), [](const ShortGroup& a, const ShortGroup& b) {
    return std::make_tuple(!a.critical, a.since, std::string_view(a.pool)) <
           std::make_tuple(!b.critical, b.since, std::string_view(b.pool));
  });
  return out;
}

std::optional<MachineGroupRoom> machine_group_room(const Snapshot& snapshot, const Machine& machine,
                                                   const MachineRead* read, bool critical,
                                                   const std::vector<std::string>& given, int64_t lookahead,
                                                   int64_t now) {
  const std::optional<RemoteGroupRoom> there = remote_group_room(snapshot, machine, read, critical, lookahead, now);
  if (!there) return std::nullopt;
  MachineGroupRoom answer{there->in_use, 0};
  for (const std::string& id : remote_room_accounts(snapshot, machine, *read, lookahead, now)) {
    if (!contains(given, id)) ++answer.room;
  }
  return answer;
}

std::optional<std::string> feed_organization(const MachineFeed& feed, const Machine& machine,
                                             std::string_view group) {
  std::vector<std::string> keys{machine.name + ":" + std::string(group)};
  for (const std::string& alias : machine.aliases) keys.push_back(alias + ":" + std::string(group));
  for (const std::string& key : keys) {
    const auto found = feed.organizations.find(key);
    if (found != feed.organizations.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<std::string> choose_account_to_lend(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                                  const BalancingSettings& settings, const FeedExclusions& exclusions,
                                                  const LendChoice& choice, int64_t now) {
  const MachineFeed& feed = settings.machine_feed;
  std::optional<std::pair<double, std::string>> best;
  for (const Account& a : snapshot.accounts) {
    if (a.provider != choice.provider || choice.excluded.contains(a.id)) continue;
    const CoverageRow* row = row_of(rows, a.pool, a.provider);
    if (row == nullptr || row->critical || row->in_use) continue;
    const GroupLayer layer = group_layer(settings, a.pool);
    if (layer == GroupLayer::critical || (layer == GroupLayer::track && !choice.tracked_may_lend)) continue;
    if (snapshot.delegated.contains(a.id) || !account_isolated_organizations(snapshot, a).empty()) continue;
    // A group gives its last spare seat only while it is quiet.
    uint64_t taken = 0;
    for (const std::string& id : choice.excluded) {
      const Account* other = account_of(snapshot, id);
      if (other && other->pool == a.pool) ++taken;
    }
    const uint64_t spare = row->room > taken ? row->room - taken : 0;
    if (spare < 2 && !row->idle) continue;
    if (!is_own_usable_seat(snapshot, a) || contains(settings.never_move, a.id) || exclusions.in_use.contains(a.id)) {
      continue;
    }
    if (std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == a.id; }) ||
        std::any_of(feed.lent.begin(), feed.lent.end(), [&](const Loan& l) { return l.account == a.id; }) ||
        std::any_of(feed.lent_to.begin(), feed.lent_to.end(), [&](const LentTo& l) { return l.account == a.id; })) {
      continue;
    }
    const auto moved = settings.moved.find(a.id);
    if (moved != settings.moved.end() && moved->second <= now &&
        saturating_sub(now, moved->second) < kMovedAtMostHourly) {
      continue;
    }
    if (choice.idle_only && account_limit_state(a, now) != "idle") continue;
    const AccountOrganizations organizations = account_organizations(snapshot, a);
    std::vector<std::string> own = organizations.extras;
    if (organizations.primary) own.insert(own.begin(), *organizations.primary);
    if (!own.empty() && (!choice.organization || !contains(own, *choice.organization))) continue;
    const RoomNow room_now =
        account_has_room_now(snapshot.policies, a.pool, a, exclusions.in_use, exclusions.no_room, now, false);
    if (!room_now.room) continue;
    const std::pair<double, std::string> score{room_now.used_percent, a.id};
    if (!best || score < *best) best = score;
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::vector<MachineMove> plan_machine_feed(const Snapshot& snapshot, const std::vector<CoverageRow>& rows,
                                           const RemoteUsage& remote, const std::vector<CoverageGap>& gaps,
                                           const BalancingSettings& settings, const FeedExclusions& exclusions,
                                           int64_t now) {
  Planner planner{snapshot,
                  rows,
                  remote,
                  settings,
                  exclusions,
                  now,
                  static_cast<int64_t>(effective_lookahead_minutes(settings)) * 60,
                  static_cast<int64_t>(effective_coverage_grace_minutes(settings)) * 60,
                  {},
                  {}};
  planner.recalls();
  if (!settings.machine_feed.on) return planner.moves;
  planner.home_gap();
  planner.remote_gaps(gaps);
  planner.short_groups();
  planner.top_ups();
  return planner.moves;
}

std::vector<MachineMove> machine_feed_plan_now(RuntimeState& runtime, const Snapshot& snapshot,
                                              const BalancingSettings& read, const RemoteUsage& remote, int64_t now) {
  BalancingSettings settings = read;
  refresh_group_lists(settings, snapshot);
  const std::vector<CoverageRow> rows = coverage_rows_now(runtime, snapshot, settings, now);
  FeedExclusions exclusions;
  exclusions.in_use = signed_in_account_ids(runtime, {"claude", "codex"});
  exclusions.no_room = runtime.store()->side().limited_accounts.copy();
  // A seat whose sign-in ended would reach the other machine dead.
  const std::vector<std::string> ended = runtime.seen_credentials()->cached_ended_sign_ins(*runtime.store());
  exclusions.no_room.insert(ended.begin(), ended.end());
  return plan_machine_feed(snapshot, rows, remote, read_coverage_report(runtime.data_dir()).gaps, settings, exclusions,
                           now);
}

}  // namespace lanternwick
