#include "runtime/handlers/given_accounts.h"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/json/json_members.h"
#include "core/sessions/launch_records.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

json::Value text_or_null(const json::Value& object, std::string_view key) {
  const std::string* text = json::text_of(object, key);
  return text != nullptr ? json::Value::string(*text) : json::Value::null();
}

// A member as it stands, a missing one counting as null.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? *value : json::Value::null();
}

json::Value machine_of(const json::Value& snapshot, const json::Value& account, const std::string& id) {
  const json::Value pool = member_or_null(account, "pool");
  if (const json::Value* machines = snapshot.find("machines"); machines != nullptr && machines->is_array()) {
    for (const json::Value& machine : machines->items()) {
      if (!machine.is_object() || member_or_null(machine, "pool") != pool) continue;
      return member_or_null(machine, "name");
    }
  }
  const json::Value* locations = snapshot.find("locations");
  const json::Value* location = locations != nullptr && locations->is_object() ? locations->find(id) : nullptr;
  return location != nullptr ? *location : json::Value::null();
}

json::Value given_account_row(const json::Value& snapshot, const json::Value& account, const std::string& id,
                              const json::Value& agent, const json::Value* launch) {
  // A time counts only as an integer within 64 signed bits.
  using json::integer_of;
  json::Value last_launch = json::Value::null();
  std::optional<int64_t> activity;
  const auto consider = [&](std::optional<int64_t> at) {
    if (at && (!activity || *at > *activity)) activity = at;
  };
  if (launch != nullptr) {
    last_launch = sorted_object({{"at", json::Value::signed_integer(integer_of(*launch, "launched_at").value_or(0))},
                                 {"folder", text_or_null(*launch, "working_directory")},
                                 {"pool", text_or_null(*launch, "pool")}});
    for (const char* key : {"launched_at", "last_turn_at", "ended_at"}) consider(integer_of(*launch, key));
  }
  if (const json::Value* usage = account.find("usage")) consider(integer_of(*usage, "observed_at"));
  return sorted_object({{"account_id", json::Value::string(id)},
                        {"agent", agent},
                        {"last_activity", activity ? json::Value::signed_integer(*activity) : json::Value::null()},
                        {"last_launch", std::move(last_launch)},
                        {"machine", machine_of(snapshot, account, id)}});
}

}  // namespace

json::Value list_given_accounts(const std::filesystem::path& data_dir, const json::Value& snapshot,
                                const Clock& clock) {
  json::Value::Items rows;
  const json::Value* assigned = snapshot.is_object() ? snapshot.find("assigned_to") : nullptr;
  if (assigned == nullptr || !assigned->is_object() || assigned->members().empty()) {
    return json::Value::object({{"accounts", json::Value::array()}});
  }
  // The latest record of each account; on equal times the first id in byte order stays.
  std::map<std::string, json::Value> latest;
  for (const auto& [launch_id, record] : list_launch_records(data_dir, clock)) {
    const json::Value* account = record.is_object() ? record.find("account_id") : nullptr;
    if (account == nullptr || !account->is_string()) continue;
    const int64_t at = json::integer_of(record, "launched_at").value_or(0);
    auto kept = latest.find(account->as_string());
    if (kept == latest.end()) {
      latest.emplace(account->as_string(), record);
    } else if (at > json::integer_of(kept->second, "launched_at").value_or(0)) {
      kept->second = record;
    }
  }
  const json::Value* accounts = snapshot.find("accounts");
  if (accounts != nullptr && accounts->is_array()) {
    std::set<std::string> seen;
    for (const json::Value& account : accounts->items()) {
      const json::Value* id = account.is_object() ? account.find("id") : nullptr;
      if (id == nullptr || !id->is_string() || !seen.insert(id->as_string()).second) continue;
      const json::Value* agent = assigned->find(id->as_string());
      if (agent == nullptr || !agent->is_string()) continue;
      auto launch = latest.find(id->as_string());
      rows.push_back(given_account_row(snapshot, account, id->as_string(), *agent,
                                       launch != latest.end() ? &launch->second : nullptr));
    }
  }
  return json::Value::object({{"accounts", json::Value::array(std::move(rows))}});
}

}  // namespace lanternwick
