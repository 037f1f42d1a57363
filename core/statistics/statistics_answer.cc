#include "core/statistics/statistics_answer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/rules/organizations.h"
#include "core/statistics/tally_counters.h"

namespace lanternwick {
namespace {

using Value = json::Value;
using Fields = std::map<std::string, Value>;

constexpr int64_t kDay = 86'400;
constexpr int64_t kMaxDays = 90;

Value object_of(Fields fields) {
  Value::Members members;
  members.reserve(fields.size());
  for (auto& [key, value] : fields) members.push_back({key, std::move(value)});
  return Value::object(std::move(members));
}

Value text(const std::string& s) { return Value::string(s); }
Value text_or_null(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value(); }

void put_counters(Fields& fields, const Tally& tally) {
  for (const TallyCounter& counter : kTallyCounters) {
    if (counter.always || tally.*counter.field != 0) {
      fields.insert_or_assign(counter.name, Value::unsigned_integer(tally.*counter.field));
    }
  }
}

uint64_t saturating_sum(std::initializer_list<uint64_t> parts) {
  uint64_t sum = 0;
  for (uint64_t part : parts) {
    sum = part > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + part;
  }
  return sum;
}

// Requests and every token count but the cache writes.
uint64_t row_weight(const Tally& t) {
  return saturating_sum({t.requests, t.input_tokens, t.output_tokens, t.cache_read_tokens});
}

Value row(Fields own, const Tally& tally) {
  put_counters(own, tally);
  return object_of(std::move(own));
}

template <class Key>
std::vector<Value> weighted_rows(const std::map<Key, Tally>& entries, const std::function<Fields(const Key&)>& own) {
  std::vector<std::pair<Value, uint64_t>> rows;
  rows.reserve(entries.size());
  for (const auto& [key, tally] : entries) rows.emplace_back(row(own(key), tally), row_weight(tally));
  return sort_rows_by_weight(std::move(rows));
}

const Project* find_group(const Snapshot& snapshot, const std::string& pool) {
  for (const Project& p : snapshot.projects) {
    if (p.pool == pool) return &p;
  }
  return nullptr;
}

Value group_name(const Snapshot& snapshot, const std::string& pool) {
  const Project* group = find_group(snapshot, pool);
  return group ? text(group->name) : Value();
}

const Account* find_store_account(const Snapshot& snapshot, const std::string& id) {
  for (const Account& a : snapshot.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// The organization a window's account is counted under.
std::string organization_key(const Snapshot& snapshot, const std::string& account_id) {
  const Account* account = find_store_account(snapshot, account_id);
  if (account == nullptr) return "unknown";
  AccountOrganizations organizations = account_organizations(snapshot, *account);
  return organizations.primary ? *organizations.primary : "personal";
}

struct RouteKey {
  std::string pool;
  std::string project;
  std::string account;
  std::string agent;
  friend auto operator<=>(const RouteKey&, const RouteKey&) = default;
};

struct DayEntry {
  Tally total;
  std::map<std::string, Tally> groups;
};

}  // namespace

int64_t clamp_statistics_days(int64_t days) { return std::clamp<int64_t>(days, 1, kMaxDays); }

Value tally_value(const Tally& tally) { return row({}, tally); }

Value merge_tally_into_row(Value base, const Tally& tally) {
  Fields fields;
  if (base.is_object()) {
    for (json::Member& m : base.members()) fields.insert_or_assign(std::move(m.key), std::move(m.value));
  }
  return row(std::move(fields), tally);
}

std::vector<Value> sort_rows_by_weight(std::vector<std::pair<Value, uint64_t>> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Value> out;
  out.reserve(rows.size());
  for (auto& pair : rows) out.push_back(std::move(pair.first));
  return out;
}

Value account_row(const Snapshot& snapshot, const std::string& account_id) {
  const Account* account = find_store_account(snapshot, account_id);
  auto assigned = snapshot.assigned_to.find(account_id);
  return object_of({
      {"account_id", text(account_id)},
      {"label", account ? text(account->label) : Value()},
      {"provider", account ? text(std::string(provider_name(account->provider))) : Value()},
      {"kind", account ? text(std::string(account_kind_name(account->kind))) : Value()},
      {"assigned_to", assigned != snapshot.assigned_to.end() ? text(assigned->second) : Value()},
  });
}

std::vector<std::string> distinct_tally_folders(const Statistics& statistics) {
  const std::optional<StatisticsContent> content = statistics.content();
  if (!content) return {};
  std::set<std::string> folders;
  for (const auto& [key, tally] : content->tallies) {
    if (auto fields = split_tab_fields(key)) folders.insert(std::move(fields->folder));
  }
  return {folders.begin(), folders.end()};
}

Value run_statistics(const Statistics& statistics, const Snapshot& snapshot, const RootIndex& index, int64_t days,
                     int64_t now) {
  days = clamp_statistics_days(days);
  const std::string from = day_text(now - (days - 1) * kDay);
  const std::string to = day_text(now);
  StatisticsContent copied = statistics.content().value_or(StatisticsContent{});

  std::optional<std::string> since;
  Tally total;
  std::map<std::string, Tally> groups, accounts, agents;
  std::map<std::string, std::pair<Tally, std::set<std::string>>> projects;
  std::map<RouteKey, Tally> routes;
  std::map<std::string, DayEntry> by_day;
  for (const auto& [key, tally] : copied.tallies) {
    std::optional<TallyKeyFields> fields = split_tab_fields(key);
    if (!fields) continue;
    if (!since || fields->day < *since) since = fields->day;
    if (fields->day < from || fields->day > to) continue;
    const std::string folder_key = lookup_folder_alias(index, fields->folder);
    add_tally(total, tally);
    add_tally(groups[fields->pool], tally);
    auto& project = projects[folder_key];
    add_tally(project.first, tally);
    project.second.insert(fields->pool);
    add_tally(accounts[fields->account], tally);
    add_tally(agents[fields->client], tally);
    DayEntry& day = by_day[fields->day];
    add_tally(day.total, tally);
    add_tally(day.groups[fields->pool], tally);
    add_tally(routes[RouteKey{fields->pool, folder_key, fields->account, fields->client}], tally);
  }

  auto display_name = [&](const std::string& key) -> Value {
    if (key.empty()) return Value();  // the requests that named no folder
    if (auto recorded = statistics_lookup_name(index, key)) return text(*recorded);
    if (auto named = copied.names.find(key); named != copied.names.end()) return text(named->second);
    return text_or_null(folder_display_name(std::nullopt, index, key));
  };

  std::map<std::string, Tally> organizations;
  if (!snapshot.organizations.empty()) {
    for (const auto& [account, tally] : accounts) add_tally(organizations[organization_key(snapshot, account)], tally);
  }

  std::function<Fields(const std::string&)> group_fields = [&](const std::string& pool) {
    return Fields{{"pool", text(pool)}, {"name", group_name(snapshot, pool)}};
  };
  std::function<Fields(const std::string&)> organization_fields = [&](const std::string& id) {
    const Organization* found = find_organization(snapshot.organizations, id);
    return Fields{{"organization", text(id)}, {"name", found ? text(found->name) : Value()}};
  };
  std::function<Fields(const std::string&)> account_fields = [&](const std::string& id) {
    Fields fields;
    Value members = account_row(snapshot, id);
    for (json::Member& m : members.members()) fields.emplace(std::move(m.key), std::move(m.value));
    return fields;
  };
  std::function<Fields(const std::string&)> agent_fields = [](const std::string& agent) {
    return Fields{{"agent", text(agent)}};
  };
  std::function<Fields(const RouteKey&)> route_fields = [&](const RouteKey& route) {
    Fields fields = account_fields(route.account);
    fields.emplace("pool", text(route.pool));
    fields.emplace("name", group_name(snapshot, route.pool));
    fields.emplace("project", text(route.project));
    fields.emplace("project_name", display_name(route.project));
    fields.emplace("agent", text(route.agent));
    return fields;
  };

  std::vector<std::pair<Value, uint64_t>> project_rows;
  for (const auto& [key, entry] : projects) {
    Value::Items holders;
    for (const std::string& pool : entry.second) holders.push_back(object_of(group_fields(pool)));
    project_rows.emplace_back(
        row({{"project", text(key)}, {"name", display_name(key)}, {"groups", Value::array(std::move(holders))}},
            entry.first),
        row_weight(entry.first));
  }

  Value::Items day_rows;
  for (auto day = by_day.rbegin(); day != by_day.rend(); ++day) {
    Value::Items day_groups;
    for (const auto& [pool, tally] : day->second.groups) {
      const uint64_t tokens =
          saturating_sum({tally.input_tokens, tally.output_tokens, tally.cache_read_tokens, tally.cache_write_tokens});
      day_groups.push_back(object_of({{"pool", text(pool)},
                                      {"requests", Value::unsigned_integer(tally.requests)},
                                      {"tokens", Value::unsigned_integer(tokens)}}));
    }
    day_rows.push_back(row({{"day", text(day->first)}, {"groups", Value::array(std::move(day_groups))}},
                           day->second.total));
  }

  return object_of({
      {"days", Value::signed_integer(days)},
      {"from", text(from)},
      {"to", text(to)},
      {"since", text_or_null(since)},
      {"total", tally_value(total)},
      {"groups", Value::array(weighted_rows(groups, group_fields))},
      {"organizations", Value::array(weighted_rows(organizations, organization_fields))},
      {"projects", Value::array(sort_rows_by_weight(std::move(project_rows)))},
      {"accounts", Value::array(weighted_rows(accounts, account_fields))},
      {"agents", Value::array(weighted_rows(agents, agent_fields))},
      {"routes", Value::array(weighted_rows(routes, route_fields))},
      {"by_day", Value::array(std::move(day_rows))},
  });
}

}  // namespace lanternwick
