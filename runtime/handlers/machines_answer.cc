#include "runtime/handlers/machines_answer.h"

#include <cmath>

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
      for (const SessionRead& row : attention_rows(read)) {
        troubled.push_back(sorted_object({{"why", Value::string(row.why)},
                                          {"session_id", text_or_null(row.session_id)},
                                          {"launch_id", text_or_null(row.launch_id)},
                                          {"since", time_or_null(row.since)}}));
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
    const RemoteTool tool = machine_tool(data_dir, m.name);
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

}  // namespace lanternwick
