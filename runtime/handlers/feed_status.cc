#include "runtime/handlers/feed_status.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json_reader.h"
#include "core/accounts/account_selection.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/group_lists.h"
#include "core/limits/account_room.h"
#include "core/limits/coverage_report.h"
#include "core/rules/group_table.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr uint64_t kPassMinutes = 15;
constexpr size_t kRecentEntries = 20;
constexpr uint64_t kMostLoansPerMachine = 3;
constexpr Provider kProviders[] = {Provider::claude, Provider::codex};

Value texts(const std::vector<std::string>& list) {
  Value::Items items;
  for (const std::string& s : list) items.push_back(Value::string(s));
  return Value::array(std::move(items));
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string name_of_group(const Snapshot& snapshot, const std::string& pool) {
  const Project* group = find_group(snapshot, pool);
  return group ? group->name : pool;
}

enum class Room { room, back, spent };

// Room now (by fresh figures, then by figures up to an hour old), back when the windows that hold
// it reset within the lookahead, else spent.
Room room_state(const Snapshot& snapshot, const Account& account, const std::string& group, int64_t lookahead,
                int64_t now) {
  const std::set<std::string> none;
  for (const bool long_age : {false, true}) {
    if (account_has_room_now(snapshot.policies, group, account, none, none, now, long_age).room) return Room::room;
  }
  if (!account.usage) return Room::spent;
  const double threshold = group_room_policy(snapshot.policies, account.provider, group).threshold_percent;
  const int64_t until = now + lookahead;
  const Usage& usage = *account.usage;
  if (usage.windows.empty()) {
    if (std::isnan(usage.used_percent) || usage.used_percent < threshold || !usage.resets_at) return Room::spent;
    return *usage.resets_at <= until ? Room::back : Room::spent;
  }
  std::optional<int64_t> latest;
  bool kept = false;
  for (const UsageWindow& w : usage.windows) {
    if (is_feature_window(w) || !(w.used_percent >= threshold)) continue;
    kept = true;
    if (!w.resets_at) return Room::spent;
    if (!latest || *w.resets_at > *latest) latest = w.resets_at;
  }
  if (!kept) return Room::spent;
  return *latest <= until ? Room::back : Room::spent;
}

bool lendable(const Snapshot& snapshot, const BalancingSettings& settings, const Account& account) {
  return is_own_usable_seat(snapshot, account) && !listed(settings.never_move, account.id);
}

bool loan_account(const BalancingSettings& settings, const std::string& id) {
  return std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == id; });
}

bool uses_provider(const Snapshot& snapshot, const BalancingSettings& settings, const std::string& group,
                   Provider provider) {
  for (const Account* a : group_accounts(snapshot, group)) {
    if (a->provider == provider) return true;
  }
  return std::any_of(settings.lent.begin(), settings.lent.end(),
                     [&](const Lend& l) { return l.feed && l.to == group && l.provider == provider; });
}

Value provider_rows(const Snapshot& snapshot, const BalancingSettings& settings, const std::string& group,
                    int64_t lookahead, int64_t now) {
  Value::Items rows;
  for (const Provider provider : kProviders) {
    if (!uses_provider(snapshot, settings, group, provider)) continue;
    uint64_t ready = 0, accounts = 0;
    for (const Account* a : group_accounts(snapshot, group)) {
      if (a->provider != provider) continue;
      ++accounts;
      if (is_own_usable_seat(snapshot, *a) && room_state(snapshot, *a, group, lookahead, now) != Room::spent) ++ready;
    }
    rows.push_back(sorted_object({{"accounts", Value::unsigned_integer(accounts)},
                                  {"provider", Value::string(std::string(provider_name(provider)))},
                                  {"ready", Value::unsigned_integer(ready)}}));
  }
  return Value::array(std::move(rows));
}

// The fed list with the critical groups and then the tracked ones that have no entry (priority 0),
// in the feed's order: layer, priority, id.
std::vector<Fed> fed_in_order(const Snapshot& snapshot, const BalancingSettings& settings) {
  std::vector<Fed> fed = settings.fed;
  const auto has_entry = [&](const std::string& pool) {
    return std::any_of(fed.begin(), fed.end(), [&](const Fed& f) { return f.pool == pool; });
  };
  for (const auto* list : {&settings.critical, &settings.tracks}) {
    for (const std::string& pool : *list) {
      if (!has_entry(pool) && find_group(snapshot, pool) != nullptr) fed.push_back(Fed{pool, 0});
    }
  }
  std::stable_sort(fed.begin(), fed.end(), [&](const Fed& a, const Fed& b) {
    const int la = static_cast<int>(group_layer(settings, a.pool)), lb = static_cast<int>(group_layer(settings, b.pool));
    return std::tie(la, a.priority, a.pool) < std::tie(lb, b.priority, b.pool);
  });
  return fed;
}

Value fed_rows(const Snapshot& snapshot, const BalancingSettings& settings, int64_t lookahead, int64_t now) {
  Value::Items rows;
  for (const Fed& f : fed_in_order(snapshot, settings)) {
    const Project* group = find_group(snapshot, f.pool);
    rows.push_back(sorted_object({{"critical", Value::boolean(listed(settings.critical, f.pool))},
                                  {"layer", Value::unsigned_integer(static_cast<uint64_t>(group_layer(settings, f.pool)))},
                                  {"name", Value::string(group ? group->name : f.pool)},
                                  {"off", Value::boolean(group != nullptr && group->off)},
                                  {"pool", Value::string(f.pool)},
                                  {"priority", Value::unsigned_integer(f.priority)},
                                  {"providers", provider_rows(snapshot, settings, f.pool, lookahead, now)}}));
  }
  return Value::array(std::move(rows));
}

Value available_rows(const Snapshot& snapshot, const BalancingSettings& settings) {
  Value::Items rows;
  for (const Project& p : snapshot.projects) {
    if (p.tokens) continue;
    const GroupLayer layer = group_layer(settings, p.pool);
    std::optional<uint32_t> priority;
    for (const Fed& f : settings.fed) {
      if (f.pool == p.pool) {
        priority = f.priority;
        break;
      }
    }
    if (!priority && p.pool != "default" && layer != GroupLayer::none) priority = 0;
    rows.push_back(sorted_object({{"critical", Value::boolean(listed(settings.critical, p.pool))},
                                  {"fed", Value::boolean(priority.has_value())},
                                  {"layer", Value::unsigned_integer(static_cast<uint64_t>(layer))},
                                  {"name", Value::string(p.name)},
                                  {"pool", Value::string(p.pool)},
                                  {"priority", priority ? Value::unsigned_integer(*priority) : Value::null()}}));
  }
  return Value::array(std::move(rows));
}

Value reservoir_rows(const Snapshot& snapshot, const BalancingSettings& settings, int64_t lookahead, int64_t now) {
  Value::Items rows;
  for (const Provider provider : kProviders) {
    uint64_t accounts = 0, placed = 0, ready = 0, parked = 0;
    for (const Account& a : snapshot.accounts) {
      if (a.provider != provider || a.pool != "default" || !lendable(snapshot, settings, a)) continue;
      ++accounts;
      if (loan_account(settings, a.id)) {
        ++placed;
      } else if (room_state(snapshot, a, "default", lookahead, now) != Room::spent) {
        ++ready;
      }
    }
    for (const Lend& l : settings.lent) {
      if (l.feed && l.provider == provider && l.to == "default") ++parked;
    }
    rows.push_back(sorted_object({{"accounts", Value::unsigned_integer(accounts)},
                                  {"parked", Value::unsigned_integer(parked)},
                                  {"placed", Value::unsigned_integer(placed)},
                                  {"provider", Value::string(std::string(provider_name(provider)))},
                                  {"ready", Value::unsigned_integer(ready)}}));
  }
  return Value::array(std::move(rows));
}

Value moved_rows(const Snapshot& snapshot, const BalancingSettings& settings) {
  Value::Items rows;
  for (const Lend& l : settings.lent) {
    if (!l.feed) continue;
    const Account* account = find_account(snapshot, l.account);
    rows.push_back(sorted_object({{"account_id", Value::string(l.account)},
                                  {"at", Value::signed_integer(l.at)},
                                  {"from", Value::string(l.from)},
                                  {"from_name", Value::string(name_of_group(snapshot, l.from))},
                                  {"kind", Value::string(l.to == "default" ? "parked" : "placed")},
                                  {"label", account ? Value::string(account->label) : Value::null()},
                                  {"provider", Value::string(std::string(provider_name(l.provider)))},
                                  {"to", Value::string(l.to)},
                                  {"to_name", Value::string(name_of_group(snapshot, l.to))}}));
  }
  return Value::array(std::move(rows));
}

// The newest feed entries of the journal, newest first; lines that are no object with "feed" are
// passed over.
Value recent_entries(const std::filesystem::path& data_dir) {
  const std::vector<std::string> lines = read_balancing_journal(data_dir);
  Value::Items entries;
  for (auto line = lines.rbegin(); line != lines.rend() && entries.size() < kRecentEntries; ++line) {
    Result<Value> parsed = json::read_strict(*line);
    if (!parsed.ok() || !parsed->is_object() || parsed->find("feed") == nullptr) continue;
    entries.push_back(std::move(*parsed));
  }
  return Value::array(std::move(entries));
}

Value gap_rows(const std::filesystem::path& data_dir) {
  Value::Items rows;
  for (const CoverageGap& g : read_coverage_report(data_dir).gaps) {
    Value::Members members{{"accounts", Value::unsigned_integer(g.accounts)},
                           {"critical", Value::boolean(g.critical)},
                           {"fed", Value::boolean(g.fed)},
                           {"layer", Value::unsigned_integer(g.layer)},
                           {"pool", Value::string(g.pool)},
                           {"provider", Value::string(g.provider)},
                           {"since", Value::signed_integer(g.since)}};
    if (g.machine) members.push_back(json::Member{"machine", Value::string(*g.machine)});
    rows.push_back(sorted_object(std::move(members)));
  }
  return Value::array(std::move(rows));
}

Value loan_value(const Loan& l, int64_t now) {
  const int64_t left = l.lease_until > now ? (l.lease_until - now) / 60 : 0;
  return sorted_object({{"account", Value::string(l.account)},
                        {"at", Value::signed_integer(l.at)},
                        {"from", Value::string(l.from)},
                        {"group", Value::string(l.group)},
                        {"lease_left_minutes", Value::signed_integer(left)},
                        {"lease_until", Value::signed_integer(l.lease_until)},
                        {"machine", Value::string(l.machine)},
                        {"provider", Value::string(l.provider)}});
}

}  // namespace

Value machine_feed_status(const MachineFeed& feed, int64_t now) {
  Value::Items lent, lent_to;
  for (const Loan& l : feed.lent) lent.push_back(loan_value(l, now));
  for (const LentTo& l : feed.lent_to) {
    lent_to.push_back(sorted_object({{"account", Value::string(l.account)},
                                     {"at", Value::signed_integer(l.at)},
                                     {"from", Value::string(l.from)},
                                     {"lease_until", Value::signed_integer(l.lease_until)},
                                     {"overdue", Value::boolean(now >= l.lease_until)},
                                     {"provider", Value::string(l.provider)}}));
  }
  Value::Members organizations;
  for (const auto& [key, org] : feed.organizations) organizations.push_back(json::Member{key, Value::string(org)});
  return sorted_object({{"borrowers", Value::unsigned_integer(feed.borrowers.size())},
                        {"lease_hours", Value::unsigned_integer(effective_lease_hours(feed))},
                        {"lent", Value::array(std::move(lent))},
                        {"lent_to", Value::array(std::move(lent_to))},
                        {"machines", texts(feed.machines)},
                        {"max_loans_per_machine", Value::unsigned_integer(kMostLoansPerMachine)},
                        {"never", texts(feed.never)},
                        {"on", Value::boolean(feed.on)},
                        {"organizations", sorted_object(std::move(organizations))},
                        {"priority", texts(feed.priority)}});
}

Value run_feed_status(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                      const BalancingSettings& settings, const std::optional<Value>& last_report, int64_t now) {
  const int64_t lookahead = static_cast<int64_t>(effective_lookahead_minutes(settings)) * 60;
  Value coverage = sorted_object({{"critical", texts(settings.critical)},
                                  {"gaps", gap_rows(data_dir)},
                                  {"grace_minutes", Value::unsigned_integer(effective_coverage_grace_minutes(settings))},
                                  {"tracks", texts(settings.tracks)}});
  return sorted_object({{"available", available_rows(snapshot, settings)},
                        {"coverage", std::move(coverage)},
                        {"fed", fed_rows(snapshot, settings, lookahead, now)},
                        {"last_pass", last_report ? *last_report : Value::null()},
                        {"lookahead_minutes", Value::unsigned_integer(effective_lookahead_minutes(settings))},
                        {"moved", moved_rows(snapshot, settings)},
                        {"never_move", texts(settings.never_move)},
                        {"on", Value::boolean(!settings.fed.empty())},
                        {"pass_minutes", Value::unsigned_integer(kPassMinutes)},
                        {"personal_serves", texts(settings.personal_serves)},
                        {"ready", Value::unsigned_integer(effective_ready(settings))},
                        {"recent", recent_entries(data_dir)},
                        {"reservoir", reservoir_rows(snapshot, settings, lookahead, now)},
                        {"runway_minutes", Value::unsigned_integer(effective_runway_minutes(settings))}});
}

}  // namespace lanternwick
