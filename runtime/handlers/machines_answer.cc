#include "runtime/handlers/machines_answer.h"

#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/remote/device_labels.h"
#include "core/remote/machine_sightings.h"
#include "core/remote/remote_usage.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

using Value = json::Value;

Value text_or_null(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value(); }
Value time_or_null(const std::optional<int64_t>& t) { return t ? Value::signed_integer(*t) : Value(); }

template <class Map>
Value entry_or_null(const Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return Value();
  if constexpr (std::is_same_v<typename Map::mapped_type, int64_t>) {
    return Value::signed_integer(it->second);
  } else {
    return Value::string(it->second);
  }
}

Value reading_object(const MachineRead& read) {
  Value sessions;
  if (read.sessions) {
    Value::Members counts;
    for (const auto& c : read.sessions->counts) counts.push_back({c.first, Value::unsigned_integer(c.second)});
    Value::Items troubled;
    if (read.failures <= 2) {
      for (const SessionRead* row : needs_you_rows(read)) {
        troubled.push_back(sorted_object({{"why", Value::string(row->why)},
                                          {"session_id", text_or_null(row->session_id)},
                                          {"launch_id", text_or_null(row->launch_id)},
                                          {"since", time_or_null(row->since)}}));
      }
    }
    Value::Items degraded;
    for (const std::string& d : read.sessions->degraded) degraded.push_back(Value::string(d));
    sessions = sorted_object({{"counts", Value::object(std::move(counts))},
                              {"troubled", Value::array(std::move(troubled))},
                              {"degraded", Value::array(std::move(degraded))}});
  }
  Value health;
  if (read.health) {
    Value::Items failing;
    if (read.failures < 3) {
      for (const auto& check : read.health->checks) {
        if (check.second == "fail" || (check.first == "owner" && check.second != "ok")) {
          failing.push_back(Value::string(check.first));
        }
      }
    }
    health = sorted_object({{"state", Value::string(read.health->state)}, {"failing", Value::array(std::move(failing))}});
  }
  return sorted_object({{"as_of", time_or_null(read.as_of)},
                        {"tried_at", Value::signed_integer(read.tried_at)},
                        {"reason", text_or_null(read.reason)},
                        {"failures", Value::unsigned_integer(read.failures)},
                        {"health_since", time_or_null(read.health_since)},
                        {"sessions_since", time_or_null(read.sessions_since)},
                        {"call", text_or_null(read.call)},
                        {"sessions", std::move(sessions)},
                        {"health", std::move(health)}});
}

Value there_object(const Account& account, const Snapshot& snapshot, const RemoteUsage& usage) {
  const Machine* first = nullptr;
  for (const Machine& m : snapshot.machines) {
    if (m.pool == account.pool) {
      first = &m;
      break;
    }
  }
  if (!first) return Value();
  auto read = usage.find(first->name);
  if (read == usage.end()) return Value();
  const AccountRead* listed = nullptr;
  for (const AccountRead& a : read->second.accounts) {
    if (a.id == account.id) listed = &a;
  }
  const bool finite = listed && listed->used_percent && std::isfinite(*listed->used_percent);
  return sorted_object({{"listed", Value::boolean(listed && read->second.as_of)},
                        {"used_percent", finite ? Value::floating(*listed->used_percent) : Value()},
                        {"observed_at", listed ? time_or_null(listed->observed_at) : Value()},
                        {"usage_status", listed ? text_or_null(listed->usage_status) : Value()},
                        {"enabled", listed && listed->enabled ? Value::boolean(*listed->enabled) : Value()},
                        {"as_of", time_or_null(read->second.as_of)},
                        {"tried_at", Value::signed_integer(read->second.tried_at)},
                        {"reason", text_or_null(read->second.reason)}});
}

Value::Members account_members(const Account& account, const Snapshot& snapshot, const RemoteUsage& usage) {
  return {{"id", Value::string(account.id)},
          {"label", Value::string(account.label)},
          {"provider", Value::string(std::string(provider_name(account.provider)))},
          {"kind", Value::string(std::string(account_kind_name(account.kind)))},
          {"since", entry_or_null(snapshot.elsewhere, account.id)},
          {"location", entry_or_null(snapshot.locations, account.id)},
          {"returns_to", entry_or_null(snapshot.returns_to, account.id)},
          {"there", there_object(account, snapshot, usage)}};
}

}  // namespace

json::Value machines_command(const std::filesystem::path& data_dir, const Snapshot& snapshot) {
  const RemoteUsage usage = read_remote_usage(data_dir);
  const DeviceLabels labels = device_labels(read_device_names(data_dir), snapshot.machines);
  Value::Items machines;
  for (const Machine& m : snapshot.machines) {
    const RemoteTool tool = locate_machine_tool(data_dir, m.name, std::nullopt, std::nullopt);
    auto read = usage.find(m.name);
    auto label = labels.find(m.pool);
    Value::Items aliases;
    for (const std::string& a : m.aliases) aliases.push_back(Value::string(a));
    Value::Items accounts;
    for (const Account& a : snapshot.accounts) {
      if (a.pool == m.pool) accounts.push_back(sorted_object(account_members(a, snapshot, usage)));
    }
    machines.push_back(sorted_object({
        {"pool", Value::string(m.pool)},
        {"name", Value::string(m.name)},
        {"identity", text_or_null(m.identity)},
        {"aliases", Value::array(std::move(aliases))},
        {"created_at", Value::signed_integer(m.created_at)},
        {"read", read == usage.end() ? Value() : reading_object(read->second)},
        {"device", Value::string(label == labels.end() ? "unknown" : label->second.first)},
        {"user", Value::signed_integer(label == labels.end() ? 1 : label->second.second)},
        {"program", Value::string(tool.program)},
        {"data_dir", text_or_null(tool.data_dir)},
        {"accounts", Value::array(std::move(accounts))},
    }));
  }
  Value::Items unplaced;
  for (const Account& a : snapshot.accounts) {
    if (!snapshot.elsewhere.contains(a.id) || a.pool.starts_with("machine_")) continue;
    Value::Members members = account_members(a, snapshot, usage);
    members.push_back({"pool", Value::string(a.pool)});
    unplaced.push_back(sorted_object(std::move(members)));
  }
  return sorted_object({{"machines", Value::array(std::move(machines))}, {"unplaced", Value::array(std::move(unplaced))}});
}

namespace {

const Value kNothing;

const Value& member_of(const Value& object, std::string_view key) {
  if (!object.is_object()) return kNothing;
  const Value* found = object.find(key);
  return found ? *found : kNothing;
}

// The first account the machine reports with the same label and provider.
const Value* reported_account(const Value& reported, const Value& account) {
  const Value& list = member_of(reported, "accounts");
  if (!list.is_array()) return nullptr;
  for (const Value& e : list.items()) {
    if (member_of(e, "label") == member_of(account, "label") && member_of(e, "provider") == member_of(account, "provider")) {
      return &e;
    }
  }
  return nullptr;
}

Value merge_live(Value machine, const Result<Value>& checked) {
  if (!checked.ok()) {
    json::put_member(machine, "live",
                     sorted_object({{"reachable", Value::boolean(false)}, {"error", Value::string(checked.message())}}));
    return sorted_object(std::move(machine.members()));
  }
  if (Value* accounts = json::find_member(machine, "accounts"); accounts && accounts->is_array()) {
    for (Value& account : accounts->items()) {
      const Value* e = reported_account(*checked, account);
      json::put_member(account, "there",
                       e ? sorted_object({{"pool", member_of(*e, "pool")},
                                          {"enabled", member_of(*e, "enabled")},
                                          {"used_percent", member_of(*e, "used_percent")},
                                          {"usage_status", member_of(*e, "usage_status")}})
                         : Value());
    }
  }
  json::put_member(machine, "live",
                   sorted_object({{"reachable", Value::boolean(true)},
                                  {"accounts", member_of(*checked, "accounts")},
                                  {"groups", member_of(*checked, "groups")}}));
  return sorted_object(std::move(machine.members()));
}

}  // namespace

json::Value machines_live(const std::filesystem::path& data_dir, const Snapshot& snapshot, const MachineCheck& check) {
  Value answer = machines_command(data_dir, snapshot);
  Value* machines = json::find_member(answer, "machines");
  if (!machines || !machines->is_array()) return answer;
  std::vector<Value>& list = machines->items();
  std::vector<std::optional<Result<Value>>> results(list.size());
  std::vector<std::thread> threads;
  threads.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& name = member_of(list[i], "name");
    const Value& program = member_of(list[i], "program");
    const Value& folder = member_of(list[i], "data_dir");
    std::string machine = name.is_string() ? name.as_string() : std::string();
    RemoteTool tool{program.is_string() ? program.as_string() : std::string(kDefaultRemoteProgram),
                    folder.is_string() ? std::optional<std::string>(folder.as_string()) : std::nullopt};
    auto run = [&check, &results, i, machine = std::move(machine), tool = std::move(tool)] {
      try {
        results[i] = check(machine, tool);
      } catch (...) {
        results[i] = Result<Value>(Error{"ssh failed."});
      }
    };
    try {
      threads.emplace_back(run);
    } catch (const std::exception&) {
      // No thread to be had: this machine is asked here, while the others run.
      run();
    }
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < list.size(); ++i) {
    list[i] = merge_live(std::move(list[i]), results[i] ? *results[i] : Result<Value>(Error{"ssh failed."}));
  }
  return answer;
}

}  // namespace lanternwick
