#include "runtime/handlers/coverage_items.h"

#include <algorithm>
#include <compare>
#include <set>
#include <string>

#include "base/saturating.h"
#include "core/limits/account_room.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr char kLocalDetail[] = "A group in use has no account with room, and the automatic feed could not give it one.";
constexpr char kRemoteDetail[] = "A group on another machine has no account with room there. Send it one from here.";

const Project* project_of_group(const Snapshot& snapshot, const std::string& pool) {
  for (const Project& p : snapshot.projects) {
    if (p.pool == pool) return &p;
  }
  return nullptr;
}

bool lent(const BalancingSettings& settings, const std::string& id) {
  return std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == id; });
}

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

struct Candidate {
  const Account* account;
  double used_percent;
  std::vector<std::string> organizations;
};

Value admit_list(const CoverageGap& gap, const Snapshot& snapshot, const BalancingSettings& settings, int64_t now) {
  Value::Items out;
  const Project* project = project_of_group(snapshot, gap.pool);
  if (project == nullptr || project->organizations.empty()) return Value::array();
  const std::set<std::string> none;
  std::vector<Candidate> candidates;
  for (const Account& a : snapshot.accounts) {
    if (provider_name(a.provider) != gap.provider || a.pool == gap.pool) continue;
    if (!is_own_usable_seat(snapshot, a) || lent(settings, a.id) || listed(settings.never_move, a.id)) continue;
    const std::optional<ContextRefusal> refusal = seat_context_refusal(snapshot, gap.pool, a);
    if (!refusal || refusal->code != "outside_context") continue;
    if (account_fits_group(snapshot, gap.pool, a, settings.personal_serves)) continue;
    const RoomNow room = account_has_room_now(snapshot.policies, a.pool, a, none, none, now, false);
    if (!room.room) continue;
    const AccountOrganizations has = account_organizations(snapshot, a);
    std::vector<std::string> missing;
    for (const std::string& org : project->organizations) {
      const bool held = has.primary == org || listed(has.extras, org);
      if (!held) missing.push_back(org);
    }
    if (missing.empty()) continue;
    candidates.push_back(Candidate{&a, room.used_percent, std::move(missing)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    const auto order = std::strong_order(x.used_percent, y.used_percent);
    if (order != 0) return order < 0;
    return x.account->id < y.account->id;
  });
  for (const Candidate& c : candidates) {
    Value::Items ids, names;
    std::string command = "lanternwick org assign " + c.account->id;
    for (const std::string& org : c.organizations) {
      ids.push_back(Value::string(org));
      const Organization* found = find_organization(snapshot.organizations, org);
      names.push_back(Value::string(found != nullptr ? found->name : org));
      command += " --also " + org;
    }
    out.push_back(Value::object({{"account_id", Value::string(c.account->id)},
                                 {"command", Value::string(command)},
                                 {"label", Value::string(c.account->label)},
                                 {"organization_names", Value::array(std::move(names))},
                                 {"organizations", Value::array(std::move(ids))},
                                 {"pool", Value::string(c.account->pool)},
                                 {"used_percent", Value::floating(c.used_percent)}}));
  }
  return Value::array(std::move(out));
}

Value send_action(const CoverageGap& gap, const Snapshot& snapshot, const BalancingSettings& settings, int64_t now) {
  const std::set<std::string> none;
  const Account* chosen = nullptr;
  double chosen_used = 0;
  for (const Account& a : snapshot.accounts) {
    if (a.pool != "default" || provider_name(a.provider) != gap.provider) continue;
    if (!is_own_usable_seat(snapshot, a) || lent(settings, a.id)) continue;
    const RoomNow room = account_has_room_now(snapshot.policies, "default", a, none, none, now, false);
    if (!room.room) continue;
    if (chosen == nullptr || room.used_percent < chosen_used ||
        (room.used_percent == chosen_used && a.id < chosen->id)) {
      chosen = &a;
      chosen_used = room.used_percent;
    }
  }
  return Value::object({{"account_id", chosen ? Value::string(chosen->id) : Value()},
                        {"account_label", chosen ? Value::string(chosen->label) : Value()},
                        {"machine", Value::string(*gap.machine)},
                        {"tool", Value::string("lanternwick_account_send")},
                        {"window", Value::string("open_machines")}});
}

}  // namespace

int64_t coverage_grace_seconds(const BalancingSettings& settings) {
  return static_cast<int64_t>(effective_coverage_grace_minutes(settings)) * 60;
}

std::vector<Value> run_coverage_pass(const std::vector<CoverageGap>& gaps, int64_t now, int64_t grace,
                                     const Snapshot& snapshot, const BalancingSettings& settings) {
  std::vector<Value> items;
  for (const CoverageGap& gap : gaps) {
    if (saturating_sub(now, gap.since) < grace) continue;
    const Project* project = project_of_group(snapshot, gap.pool);
    const std::string label = project ? project->name : gap.machine ? *gap.machine : gap.pool;
    Value action = gap.machine ? send_action(gap, snapshot, settings, now)
                               : Value::object({{"admit", admit_list(gap, snapshot, settings, now)},
                                                {"tool", Value::string("lanternwick_feed")},
                                                {"window", Value::string("none")}});
    items.push_back(Value::object({{"account_id", Value()},
                                   {"accounts", Value::unsigned_integer(gap.accounts)},
                                   {"action", std::move(action)},
                                   {"critical", Value::boolean(gap.critical)},
                                   {"detail", Value::string(gap.machine ? kRemoteDetail : kLocalDetail)},
                                   {"fed", Value::boolean(gap.fed)},
                                   {"label", Value::string(label)},
                                   {"machine", gap.machine ? Value::string(*gap.machine) : Value()},
                                   {"pool", Value::string(gap.pool)},
                                   {"provider", Value::string(gap.provider)},
                                   {"reason", Value::string("no_coverage")},
                                   {"since", Value::signed_integer(gap.since)}}));
  }
  return items;
}

}  // namespace lanternwick
