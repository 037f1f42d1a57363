#include "runtime/handlers/feed_status.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json_reader.h"
#include "core/accounts/account_selection.h"
#include "core/balancing/balancing_journal.h"
#include "core/balancing/feed_checks.h"
#include "core/balancing/group_lists.h"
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

bool loan_account(const BalancingSettings& settings, const std::string& id) {
  return std::any_of(settings.lent.begin(), settings.lent.end(), [&](const Lend& l) { return l.account == id; });
}

Value provider_rows(const FeedContext& c, const std::string& group) {
  Value::Items rows;
  for (const Provider provider : kProviders) {
    if (!group_uses_provider(c, group, provider)) continue;
    uint64_t accounts = 0;
    for (const Account* a : group_accounts(c.snapshot, group)) {
      if (a->provider == provider) ++accounts;
    }
    rows.push_back(sorted_object({{"accounts", Value::unsigned_integer(accounts)},
                                  {"provider", Value::string(std::string(provider_name(provider)))},
                                  {"ready", Value::unsigned_integer(usable_account_count(c, group, provider, {}))}}));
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
  sort_fed_groups(fed, settings);
  return fed;
}

Value fed_rows(const FeedContext& c) {
  const Snapshot& snapshot = c.snapshot;
  const BalancingSettings& settings = c.settings;
  Value::Items rows;
  for (const Fed& f : fed_in_order(snapshot, settings)) {
    const Project* group = find_group(snapshot, f.pool);
    rows.push_back(sorted_object({{"critical", Value::boolean(listed(settings.critical, f.pool))},
                                  {"layer", Value::unsigned_integer(static_cast<uint64_t>(group_layer(settings, f.pool)))},
                                  {"name", Value::string(group ? group->name : f.pool)},
                                  {"off", Value::boolean(group != nullptr && group->off)},
                                  {"pool", Value::string(f.pool)},
                                  {"priority", Value::unsigned_integer(f.priority)},
                                  {"providers", provider_rows(c, f.pool)}}));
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

Value reservoir_rows(const FeedContext& c) {
  const Snapshot& snapshot = c.snapshot;
  const BalancingSettings& settings = c.settings;
  Value::Items rows;
  for (const Provider provider : kProviders) {
    uint64_t accounts = 0, placed = 0, ready = 0, parked = 0;
    for (const Account& a : snapshot.accounts) {
      if (a.provider != provider || a.pool != "default" || !account_lendable(snapshot, settings, {}, a)) continue;
      ++accounts;
      if (loan_account(settings, a.id)) {
        ++placed;
      } else if (room_state(c, a, "default").kind != RoomState::Kind::spent) {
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
  const FeedContext context = bare_feed_context(snapshot, settings, now);
  Value coverage = sorted_object({{"critical", texts(settings.critical)},
                                  {"gaps", gap_rows(data_dir)},
                                  {"grace_minutes", Value::unsigned_integer(effective_coverage_grace_minutes(settings))},
                                  {"tracks", texts(settings.tracks)}});
  return sorted_object({{"available", available_rows(snapshot, settings)},
                        {"coverage", std::move(coverage)},
                        {"fed", fed_rows(context)},
                        {"last_pass", last_report ? *last_report : Value::null()},
                        {"lookahead_minutes", Value::unsigned_integer(effective_lookahead_minutes(settings))},
                        {"moved", moved_rows(snapshot, settings)},
                        {"never_move", texts(settings.never_move)},
                        {"on", Value::boolean(!settings.fed.empty())},
                        {"pass_minutes", Value::unsigned_integer(kPassMinutes)},
                        {"personal_serves", texts(settings.personal_serves)},
                        {"ready", Value::unsigned_integer(effective_ready(settings))},
                        {"recent", recent_entries(data_dir)},
                        {"reservoir", reservoir_rows(context)},
                        {"runway_minutes", Value::unsigned_integer(effective_runway_minutes(settings))}});
}

}  // namespace lanternwick
