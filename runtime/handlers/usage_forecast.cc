#include "runtime/handlers/usage_forecast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/rules/organizations.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

using json::Value;

constexpr double kLowPercent = 10;
constexpr double kIdleWeekPercent = 50;
constexpr double kIdleFiveHourPercent = 5;
constexpr int64_t kRunwayHorizonHours = 24;
constexpr size_t kWantReady = 2;
constexpr int64_t kHorizonSecs = kRunwayHorizonHours * 3600;
constexpr int64_t kMinPaceSecs = 600;

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

Value number(double x) { return std::isfinite(x) ? Value::floating(x) : Value::null(); }
Value integer(int64_t n) { return Value::signed_integer(n); }
Value text(std::string s) { return Value::string(std::move(s)); }
Value optional_integer(std::optional<int64_t> n) { return n ? integer(*n) : Value::null(); }

// Whole seconds of a rounded double: NaN as 0, anything past the signed range at its edge.
int64_t saturated_secs(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t saturated_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

std::optional<double> number_at(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const Value* v = object->find(key);
  double d = 0;
  if (v != nullptr && v->get_double(d)) return d;
  return std::nullopt;
}

std::optional<int64_t> integer_at(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const Value* v = object->find(key);
  int64_t n = 0;
  if (v != nullptr && v->get_i64(n)) return n;
  return std::nullopt;
}

const std::string* text_at(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

int group_layer(const BalancingSettings& settings, std::string_view group) {
  if (listed(settings.critical, group)) return 1;
  if (listed(settings.tracks, group)) return 2;
  return 3;
}

const Machine* machine_of_pool(const Snapshot& snapshot, std::string_view pool) {
  for (const Machine& m : snapshot.machines) {
    if (m.pool == pool) return &m;
  }
  return nullptr;
}

// One account as the report sees it: its state, its record and the projections inside it.
struct AccountEntry {
  std::string state;
  Value record;
  std::vector<std::string> serves;
  const Value* five_hour() const { return projection("five_hour"); }
  const Value* seven_day() const { return projection("seven_day"); }
  const Value* projection(std::string_view key) const {
    const Value* v = record.find(key);
    return v != nullptr && v->is_object() ? v : nullptr;
  }
  bool ready() const { return state == "ready" || state == "idle"; }
  bool live() const { return state != "off"; }
};

struct Totals {
  double room = 0;
  double burn = 0;
  std::optional<int64_t> runs_out_at;
};

double current_week_room(const AccountEntry& entry, int64_t now) {
  const double left = number_at(entry.seven_day(), "remaining_percent").value_or(0);
  const double pace = number_at(entry.seven_day(), "pace_per_hour").value_or(0);
  const std::optional<int64_t> observed = integer_at(&entry.record, "observed_at");
  const double elapsed = observed && now >= *observed ? static_cast<double>(now - *observed) : 0;
  return left - elapsed * pace / 3600;
}

Totals total_room_and_burn(const std::vector<const AccountEntry*>& ready, const std::vector<const AccountEntry*>& live,
                           int64_t now) {
  Totals totals;
  for (const AccountEntry* e : ready) totals.room += std::max(current_week_room(*e, now), 0.0);
  for (const AccountEntry* e : live) totals.burn += number_at(e->seven_day(), "pace_per_hour").value_or(0);
  if (totals.burn > 0) {
    totals.runs_out_at = saturated_add(now, saturated_secs(std::round(totals.room / totals.burn * 3600)));
  }
  return totals;
}

void add_served(std::vector<std::string>& serves, const std::string& group) {
  if (!listed(serves, group)) serves.push_back(group);
}

bool remote_enables(const RemoteUsage* remote, const std::string& machine, const std::string& account_id) {
  if (remote == nullptr) return false;
  const auto read = remote->find(machine);
  if (read == remote->end()) return false;
  // An id the report lists more than once is on when any of its entries enables it.
  for (const AccountRead& a : read->second.accounts) {
    if (a.id == account_id && a.enabled.value_or(false)) return true;
  }
  return false;
}

// The movable idle accounts: idle, not given, not kept in place, serving no critical group.
bool movable_idle(const Value& record, const BalancingSettings& settings) {
  const std::string* state = text_at(record, "state");
  if (state == nullptr || *state != "idle") return false;
  const Value* given = record.find("given");
  if (given != nullptr && given->is_bool() && given->as_bool()) return false;
  const std::string* id = text_at(record, "id");
  if (listed(settings.never_move, id ? *id : std::string())) return false;
  const Value* serves = record.find("serves");
  if (serves == nullptr || !serves->is_array()) return false;
  if (settings.critical.empty()) return true;
  return std::none_of(serves->items().begin(), serves->items().end(), [&](const Value& s) {
    return listed(settings.critical, s.is_string() ? s.as_string() : std::string());
  });
}

// The first idle record that may move to `group`, or null.
const Value* movable_to(const std::string& group, const std::vector<const Value*>& idle,
                        const std::vector<std::string>& used, const std::vector<AccountEntry>& entries,
                        const Snapshot& snapshot, const BalancingSettings& settings) {
  const bool is_project = std::any_of(snapshot.projects.begin(), snapshot.projects.end(),
                                      [&](const Project& p) { return p.pool == group; });
  for (const Value* record : idle) {
    const std::string* id_text = text_at(*record, "id");
    const std::string id = id_text ? *id_text : std::string();
    if (listed(used, id)) continue;
    const Value* serves = record->find("serves");
    if (serves == nullptr || !serves->is_array()) continue;
    const bool serves_stop = std::any_of(serves->items().begin(), serves->items().end(), [&](const Value& s) {
      if (!s.is_string() || s.as_string() == group) return true;
      if (listed(settings.critical, s.as_string())) return true;
      return listed(settings.tracks, s.as_string()) && !listed(settings.critical, group);
    });
    if (serves_stop) continue;
    if (is_project) {
      const auto account = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                        [&](const Account& a) { return a.id == id; });
      if (account != snapshot.accounts.end() &&
          !account_fits_group(snapshot, group, *account, settings.personal_serves)) {
        continue;
      }
    }
    // The account's own pool stays served by another usable account, unless it is "default".
    const std::string* from_text = text_at(*record, "pool");
    const std::string from = from_text ? *from_text : std::string();
    const Value* own_id = record->find("id");
    const bool covered = from == "default" || std::any_of(entries.begin(), entries.end(), [&](const AccountEntry& e) {
                           const Value* other_id = e.record.find("id");
                           if (own_id != nullptr && other_id != nullptr && *own_id == *other_id) return false;
                           const Value* other_serves = e.record.find("serves");
                           if (other_serves == nullptr || !other_serves->is_array()) return false;
                           const bool serves_from =
                               std::any_of(other_serves->items().begin(), other_serves->items().end(),
                                           [&](const Value& s) { return s.is_string() && s.as_string() == from; });
                           const std::string* state = text_at(e.record, "state");
                           return serves_from && (state == nullptr || (*state != "spent" && *state != "off"));
                         });
    if (covered) return record;
  }
  return nullptr;
}

Value copied(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr ? *v : Value::null();
}

Value move_suggestion(const Value& record, const std::string& group, const Snapshot& snapshot) {
  const std::string* from = text_at(record, "pool");
  const Machine* to_machine = machine_of_pool(snapshot, group);
  return sorted_object({{"account_id", copied(record, "id")},
                        {"from", text(from ? *from : std::string())},
                        {"from_machine", copied(record, "machine")},
                        {"label", copied(record, "label")},
                        {"to", text(group)},
                        {"to_machine", to_machine ? text(to_machine->name) : Value::null()}});
}

Value group_forecast(const std::string& group, const std::vector<const AccountEntry*>& members, int64_t now,
                     const Snapshot& snapshot, const BalancingSettings& settings,
                     const std::map<std::string, uint32_t>& priorities, bool& at_risk, size_t& ready_count) {
  std::vector<const AccountEntry*> ready, live;
  std::map<std::string, int64_t> counts{{"idle", 0}, {"off", 0}, {"spent", 0}, {"unknown", 0}, {"waiting", 0}};
  std::optional<int64_t> next_back;
  for (const AccountEntry* m : members) {
    if (m->ready()) ready.push_back(m);
    if (m->live()) live.push_back(m);
    if (auto c = counts.find(m->state); c != counts.end()) ++c->second;
    std::optional<int64_t> back;
    if (m->state == "spent") back = integer_at(m->seven_day(), "resets_at");
    if (m->state == "waiting") back = integer_at(m->five_hour(), "resets_at");
    if (back && *back > now && (!next_back || *back < *next_back)) next_back = back;
  }
  // The ready members' room lasts until the last of them runs out; one that never does makes it open.
  std::optional<int64_t> lasts_until;
  bool every_end_known = !ready.empty();
  for (const AccountEntry* m : ready) {
    std::optional<int64_t> end;
    for (const Value* p : {m->five_hour(), m->seven_day()}) {
      if (auto at = integer_at(p, "runs_out_at"); at && (!end || *at < *end)) end = at;
    }
    if (!end) every_end_known = false;
    if (end && (!lasts_until || *end > *lasts_until)) lasts_until = end;
  }
  if (!every_end_known) lasts_until.reset();
  const Totals totals = total_room_and_burn(ready, live, now);
  at_risk = totals.runs_out_at && *totals.runs_out_at < saturated_add(now, kHorizonSecs) &&
            (!next_back || *totals.runs_out_at < *next_back);
  ready_count = ready.size();

  const Machine* machine = machine_of_pool(snapshot, group);
  std::string name = group;
  if (machine != nullptr) {
    name = machine->name;
  } else {
    for (const Project& p : snapshot.projects) {
      if (p.pool == group) {
        name = p.name;
        break;
      }
    }
  }
  const auto priority = priorities.find(group);
  return sorted_object({{"accounts", Value::unsigned_integer(members.size())},
                        {"burn_per_hour", number(round_to(totals.burn, 100))},
                        {"critical", Value::boolean(listed(settings.critical, group))},
                        {"idle", integer(counts["idle"])},
                        {"layer", integer(group_layer(settings, group))},
                        {"machine", machine ? text(machine->name) : Value::null()},
                        {"name", text(name)},
                        {"next_back_at", optional_integer(next_back)},
                        {"off", integer(counts["off"])},
                        {"pool", text(group)},
                        {"priority", priority != priorities.end() ? Value::unsigned_integer(priority->second)
                                                                  : Value::null()},
                        {"ready", Value::unsigned_integer(ready.size())},
                        {"ready_lasts_until", optional_integer(lasts_until)},
                        {"runway_short", Value::boolean(at_risk)},
                        {"runway_until", optional_integer(totals.runs_out_at)},
                        {"spent", integer(counts["spent"])},
                        {"unknown", integer(counts["unknown"])},
                        {"waiting", integer(counts["waiting"])},
                        {"week_room_percent", number(round_to(totals.room, 10))}});
}

std::optional<Value> provider_estate(const std::vector<AccountEntry>& entries, std::string_view provider,
                                     int64_t now) {
  std::vector<const AccountEntry*> ready, live;
  double back = 0;
  size_t spent = 0;
  for (const AccountEntry& e : entries) {
    const std::string* p = text_at(e.record, "provider");
    if (p == nullptr || *p != provider || !e.live()) continue;
    live.push_back(&e);
    if (e.ready()) ready.push_back(&e);
    if (e.state == "spent") ++spent;
    const std::optional<int64_t> resets = integer_at(e.seven_day(), "resets_at");
    if (resets && now < *resets && *resets <= saturated_add(now, kHorizonSecs)) {
      back += 100 - std::max(current_week_room(e, now), 0.0);
    }
  }
  if (live.empty()) return std::nullopt;
  const Totals totals = total_room_and_burn(ready, live, now);
  // From the burn as the report gives it, in hundredths.
  const double burn_per_hour = round_to(totals.burn, 100);
  const double load = burn_per_hour * 168 / (static_cast<double>(live.size()) * 100) * 100;
  return sorted_object({{"accounts", Value::unsigned_integer(live.size())},
                        {"back_within_24h_percent", number(std::round(back))},
                        {"burn_per_hour", number(burn_per_hour)},
                        {"load", number(round_to(load, 100))},
                        {"ready", Value::unsigned_integer(ready.size())},
                        {"runway_until", optional_integer(totals.runs_out_at)},
                        {"spent", Value::unsigned_integer(spent)},
                        {"week_room_percent", number(round_to(totals.room, 10))}});
}

Value id_list(const std::vector<std::string>& ids) {
  Value::Items items;
  for (const std::string& id : ids) items.push_back(text(id));
  return Value::array(std::move(items));
}

}  // namespace

Value project_usage_window(const UsageWindow& window, int64_t length, int64_t observed_at, int64_t now) {
  const double used = std::clamp(window.used_percent, 0.0, 100.0);
  bool open = false, before = false, reset_passed = false;
  Value pace_value, runs_out_value;
  if (window.resets_at && now < *window.resets_at) {
    open = true;
    const int64_t elapsed = saturated_add(saturated_add(observed_at, length), -*window.resets_at);
    if (used > 0 && elapsed >= kMinPaceSecs) {
      const double pace = used / static_cast<double>(elapsed) * 3600;
      const int64_t run_out = saturated_add(observed_at, saturated_secs(std::round((100 - used) / pace * 3600)));
      before = run_out < *window.resets_at;
      pace_value = number(round_to(pace, 100));
      if (before) runs_out_value = integer(run_out);
    }
  } else if (window.resets_at) {
    reset_passed = true;
  }
  return sorted_object({{"name", text(window.name)},
                        {"open", Value::boolean(open)},
                        {"pace_per_hour", pace_value},
                        {"remaining_percent", number(reset_passed ? 100.0 : 100 - used)},
                        {"reset_since_observed", Value::boolean(reset_passed)},
                        {"resets_at", optional_integer(window.resets_at)},
                        {"runs_out_at", runs_out_value},
                        {"runs_out_before_reset", Value::boolean(before)},
                        {"used_percent", number(reset_passed ? 0.0 : used)}});
}

AccountWindows account_windows(const std::optional<Usage>& usage, int64_t now) {
  AccountWindows out;
  if (!usage) return out;
  const auto first = [&](std::string_view name) -> const UsageWindow* {
    for (const UsageWindow& w : usage->windows) {
      if (w.name == name) return &w;
    }
    return nullptr;
  };
  if (const UsageWindow* w = first("five_hour")) {
    out.five_hour = project_usage_window(*w, kFiveHourWindowSecs, usage->observed_at, now);
  }
  if (usage->windows.empty()) {
    const UsageWindow overall{"seven_day", usage->used_percent, usage->resets_at};
    out.seven_day = project_usage_window(overall, kSevenDayWindowSecs, usage->observed_at, now);
  } else if (const UsageWindow* w = first("seven_day")) {
    out.seven_day = project_usage_window(*w, kSevenDayWindowSecs, usage->observed_at, now);
  }
  return out;
}

std::string classify_account_state(const Value* five_hour, const Value* seven_day) {
  const std::optional<double> week_left = number_at(seven_day, "remaining_percent");
  const std::optional<double> five_left = number_at(five_hour, "remaining_percent");
  if (week_left && *week_left < kLowPercent) return "spent";
  if (!week_left && !five_left) return "unknown";
  if (five_left && *five_left < kLowPercent) return "waiting";
  if (week_left && *week_left >= kIdleWeekPercent) {
    const Value* open = five_hour != nullptr && five_hour->is_object() ? five_hour->find("open") : nullptr;
    const bool five_open = open != nullptr && open->is_bool() && open->as_bool();
    const std::optional<double> five_used = number_at(five_hour, "used_percent");
    if (five_hour == nullptr || !five_open || !five_used || *five_used < kIdleFiveHourPercent) return "idle";
  }
  return "ready";
}

std::string account_limit_state(const Account& account, int64_t now) {
  const AccountWindows windows = account_windows(account.usage, now);
  return classify_account_state(windows.five_hour ? &*windows.five_hour : nullptr,
                                windows.seven_day ? &*windows.seven_day : nullptr);
}

void sort_groups_by_layer(std::vector<std::string>& groups, const BalancingSettings& settings) {
  std::stable_sort(groups.begin(), groups.end(), [&](const std::string& a, const std::string& b) {
    const int la = group_layer(settings, a), lb = group_layer(settings, b);
    return la != lb ? la < lb : a < b;
  });
}

Value run_forecast(const Snapshot& snapshot, const BalancingSettings& settings, const RemoteUsage* remote,
                   int64_t now) {
  std::map<std::string, uint32_t> priorities;
  for (const Fed& f : settings.fed) priorities[f.pool] = f.priority;

  // An account serves its own pool first, then the groups that share it, then those it is lent to.
  std::map<std::string, std::vector<std::string>> serves;
  for (const Account& a : snapshot.accounts) add_served(serves[a.id], a.pool);
  for (const Project& p : snapshot.projects) {
    for (const std::string& id : p.shared_accounts) add_served(serves[id], p.pool);
  }
  for (const Lend& l : settings.lent) add_served(serves[l.account], l.to);

  std::vector<AccountEntry> entries;
  std::map<std::string, size_t> index;  // the later of two accounts with one id wins
  for (const Account& a : snapshot.accounts) {
    const AccountWindows windows = account_windows(a.usage, now);
    std::string state = classify_account_state(windows.five_hour ? &*windows.five_hour : nullptr,
                                               windows.seven_day ? &*windows.seven_day : nullptr);
    const Machine* machine = machine_of_pool(snapshot, a.pool);
    if (machine != nullptr) {
      if (!remote_enables(remote, machine->name, a.id)) state = "off";
    } else if (!a.enabled) {
      state = "off";
    }
    const std::vector<std::string>& served = serves[a.id];
    Value record = sorted_object(
        {{"elsewhere", Value::boolean(snapshot.elsewhere.count(a.id) > 0 && machine == nullptr)},
         {"five_hour", windows.five_hour ? *windows.five_hour : Value::null()},
         {"given", Value::boolean(snapshot.assigned_to.count(a.id) > 0)},
         {"id", text(a.id)},
         {"label", text(a.label)},
         {"machine", machine ? text(machine->name) : Value::null()},
         {"observed_at", a.usage ? integer(a.usage->observed_at) : Value::null()},
         {"pool", text(a.pool)},
         {"provider", text(a.provider == Provider::codex ? "codex" : "claude")},
         {"serves", id_list(served)},
         {"seven_day", windows.seven_day ? *windows.seven_day : Value::null()},
         {"state", text(state)}});
    index[a.id] = entries.size();
    entries.push_back(AccountEntry{std::move(state), std::move(record), served});
  }

  std::vector<std::string> groups;
  for (const Project& p : snapshot.projects) groups.push_back(p.pool);
  groups.push_back("default");
  for (const Machine& m : snapshot.machines) groups.push_back(m.pool);

  Value::Items group_items;
  std::vector<std::string> short_groups, at_risk;
  for (const std::string& group : groups) {
    std::vector<const AccountEntry*> members;
    for (const auto& [id, at] : index) {
      if (listed(entries[at].serves, group)) members.push_back(&entries[at]);
    }
    bool risk = false;
    size_t ready = 0;
    group_items.push_back(group_forecast(group, members, now, snapshot, settings, priorities, risk, ready));
    if (risk) at_risk.push_back(group);
    if (group_layer(settings, group) <= 2 && ready < kWantReady) short_groups.push_back(group);
  }
  sort_groups_by_layer(short_groups, settings);
  sort_groups_by_layer(at_risk, settings);

  Value::Items idle_ids;
  std::vector<const Value*> idle;
  for (const AccountEntry& e : entries) {
    if (!movable_idle(e.record, settings)) continue;
    idle.push_back(&e.record);
    idle_ids.push_back(copied(e.record, "id"));
  }
  Value::Items suggestions;
  std::vector<std::string> used;
  if (!idle.empty()) {
    for (const std::string& group : short_groups) {
      const Value* record = movable_to(group, idle, used, entries, snapshot, settings);
      if (record == nullptr) continue;
      const std::string* id = text_at(*record, "id");
      used.push_back(id ? *id : std::string());
      suggestions.push_back(move_suggestion(*record, group, snapshot));
    }
  }

  Value::Members estate;
  for (const char* provider : {"claude", "codex"}) {
    if (std::optional<Value> e = provider_estate(entries, provider, now)) estate.push_back({provider, std::move(*e)});
  }
  Value::Items accounts;
  for (const AccountEntry& e : entries) accounts.push_back(e.record);
  return sorted_object(
      {{"accounts", Value::array(std::move(accounts))},
       {"at_risk", id_list(at_risk)},
       {"estate", sorted_object(std::move(estate))},
       {"groups", Value::array(std::move(group_items))},
       {"idle", Value::array(std::move(idle_ids))},
       {"now", integer(now)},
       {"rules", sorted_object({{"idle_five_hour_percent", Value::floating(kIdleFiveHourPercent)},
                                {"idle_week_percent", Value::floating(kIdleWeekPercent)},
                                {"low_percent", Value::floating(kLowPercent)},
                                {"runway_horizon_hours", integer(kRunwayHorizonHours)},
                                {"want_ready", Value::unsigned_integer(kWantReady)}})},
       {"short", id_list(short_groups)},
       {"suggestions", Value::array(std::move(suggestions))}});
}

std::vector<Value> group_runway_items(const Value& forecast, const BalancingSettings& settings) {
  std::vector<Value> items;
  const Value* groups = forecast.is_object() ? forecast.find("groups") : nullptr;
  if (groups == nullptr || !groups->is_array()) return items;
  for (const Value& g : groups->items()) {
    if (!g.is_object()) continue;
    const Value* short_runway = g.find("runway_short");
    if (short_runway == nullptr || !short_runway->is_bool() || !short_runway->as_bool()) continue;
    const Value* ready = g.find("ready");
    uint64_t ready_count = 0;
    if (ready == nullptr || !ready->get_u64(ready_count) || ready_count == 0) continue;
    const std::string* pool = text_at(g, "pool");
    const std::string group = pool ? *pool : std::string();
    if (group == "default") continue;
    const std::optional<double> burn = number_at(&g, "burn_per_hour");
    if (!listed(settings.critical, group) && !listed(settings.tracks, group) && !(burn && *burn > 0)) continue;
    items.push_back(sorted_object(
        {{"account_id", Value::null()},
         {"label", copied(g, "name")},
         {"provider", Value::null()},
         {"pool", copied(g, "pool")},
         {"machine", copied(g, "machine")},
         {"reason", text("runway_short")},
         {"detail", text("At its pace, this group's accounts with room run out within a day, before any of its "
                         "accounts comes back. Add an account to it or move one from a group that idles.")},
         {"since", Value::null()},
         {"critical", copied(g, "critical")},
         {"layer", copied(g, "layer")},
         {"ready", *ready},
         {"runway_until", copied(g, "runway_until")},
         {"next_back_at", copied(g, "next_back_at")},
         {"action", sorted_object({{"tool", text("lanternwick_forecast")}, {"window", text("none")}})}}));
  }
  return items;
}

std::optional<Value> subscription_skew_item(const Value& forecast) {
  const Value* suggestions = forecast.is_object() ? forecast.find("suggestions") : nullptr;
  if (suggestions == nullptr || !suggestions->is_array() || suggestions->items().empty()) return std::nullopt;
  // A move between two machines is a send; within one a move.
  const bool elsewhere = std::any_of(suggestions->items().begin(), suggestions->items().end(), [](const Value& s) {
    return s.is_object() && copied(s, "from_machine") != copied(s, "to_machine");
  });
  return sorted_object(
      {{"account_id", Value::null()},
       {"label", text("Subscriptions")},
       {"provider", text("claude")},
       {"pool", Value::null()},
       {"machine", Value::null()},
       {"reason", text("subscription_skew")},
       {"detail", text(elsewhere ? "Groups run short while an idle account on another machine could serve them. "
                                   "Move the accounts the item names."
                                 : "Groups run short while an idle account of a quiet group could serve them. Move "
                                   "the accounts the item names.")},
       {"since", Value::null()},
       {"count", Value::unsigned_integer(suggestions->items().size())},
       {"moves", *suggestions},
       {"action", sorted_object({{"tool", text(elsewhere ? "lanternwick_account_send" : "lanternwick_account_move")},
                                 {"window", text("none")}})}});
}

}  // namespace lanternwick
