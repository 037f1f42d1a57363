// The account store's whole content, `Snapshot`, with its JSON form (the value of the "snapshot"
// key of "accounts.json") and the schema version its content calls for. The empty `Snapshot` is
// what a store without a file starts from.
// Thread-safety: plain value and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/records/account_records.h"
#include "core/records/agent_key_records.h"
#include "core/records/chain_records.h"
#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "core/records/organization_records.h"
#include "core/records/policy_records.h"
#include "base/result.h"

namespace lanternwick {

// Entries in declaration order, which is also the order they are written in. Maps are keyed by
// text and kept in byte order; "account id" keys name an `Account`.
struct Snapshot {
  std::vector<RotationPolicy> policies;
  std::vector<Account> accounts;
  std::map<std::string, std::string> routes;  // "<provider>:<pool>" -> selected account id
  std::vector<Event> events;                  // oldest first
  std::vector<ProjectRule> rules;
  std::vector<Project> projects;
  std::vector<Chain> chains;
  std::vector<AgentKey> agent_keys;
  std::vector<KimiAccount> kimi_accounts;
  std::vector<Organization> organizations;
  std::map<std::string, std::string> memberships;  // account id -> organization id or "personal"
  std::map<std::string, std::vector<std::string>> also_organizations;
  std::vector<std::string> isolated_organizations;
  std::vector<std::string> subscriptions_only;  // pool ids
  std::map<std::string, int64_t> elsewhere;     // account id -> when marked, Unix seconds
  std::map<std::string, std::string> locations;
  std::map<std::string, std::string> assigned_to;
  std::vector<std::string> default_shared;
  std::vector<std::string> default_lent;
  std::vector<Machine> machines;
  std::map<std::string, std::string> returns_to;  // account id -> pool id
  bool domain_rule_retired = false;
  std::map<std::string, Delegation> delegated;
  std::map<std::string, DelegatedOut> delegated_out;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads the value of the "snapshot" key, in its object or its array form. "accounts", "routes"
// and "events" are required; every other entry takes its empty value when missing.
Result<Snapshot> read_snapshot(const json::Value& value);

// Writes the snapshot object: "policies", "accounts", "routes" and "events" always, every other
// entry only when non-empty ("domain_rule_retired" only when true).
void write_snapshot(json::Writer& w, const Snapshot& snapshot);

// The schema version the content calls for: the number of the newest feature it uses, 2 to 18.
uint32_t store_schema_version(const Snapshot& snapshot);
// Some event has the action "project": such a store calls for groups' version even without one.
bool has_project_event(const std::vector<Event>& events);

}  // namespace lanternwick
