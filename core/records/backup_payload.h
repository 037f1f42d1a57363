// The `Payload` a store backup carries inside its envelope: the store's collections that matter
// for a restore, the accounts' sign-ins and the text of a few settings files, with its compact
// JSON form. Unknown keys of the payload itself are skipped; the records inside refuse theirs.
// The payload holds secrets (credentials, agent key copies): never log it.
// Thread-safety: plain value and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/account_records.h"
#include "core/records/agent_key_records.h"
#include "core/records/credential.h"
#include "core/records/organization_records.h"
#include "core/records/policy_records.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr std::string_view kBackupDamagedMessage = "This backup is damaged and cannot be restored.";

// Entries in declaration order, which is also the order they are written in. In a backup the
// groups carry no sources, organizations or shared accounts: those travel in the project_* maps,
// keyed by the group's pool.
struct Payload {
  std::vector<Account> accounts;
  std::vector<RotationPolicy> policies;
  std::map<std::string, Credential> credentials;  // account id -> its sign-in
  std::vector<ProjectRule> rules;
  std::vector<Project> projects;
  std::map<std::string, std::vector<std::string>> project_sources;
  std::map<std::string, std::string> routes;
  std::map<std::string, std::string> settings;  // settings file name -> its trimmed text
  std::vector<AgentKeyCopy> agent_keys;
  std::vector<Organization> organizations;
  std::map<std::string, std::string> memberships;
  std::map<std::string, std::string> project_organizations;
  std::map<std::string, std::vector<std::string>> project_more_organizations;
  std::map<std::string, std::vector<std::string>> project_shared_accounts;
  std::map<std::string, std::vector<std::string>> also_organizations;
  std::map<std::string, int64_t> elsewhere;
  std::map<std::string, std::string> locations;
  std::map<std::string, std::string> assigned_to;
  bool domain_rule_retired = false;  // every backup is written with true
  std::vector<Machine> machines;
  std::map<std::string, std::string> machine_members;  // account id -> its machine group's pool
  std::map<std::string, DelegatedOut> delegated_out;
  friend bool operator==(const Payload&, const Payload&) = default;
};

// Reads a payload text (object or array form, nothing but whitespace after it). Any fault gives
// kBackupDamagedMessage; "accounts", "policies" and "credentials" are required.
Result<Payload> read_backup_payload(std::string_view text);

// Overwrites the secrets the payload holds in the clear (sign-in tokens, agent key values).
void wipe_backup_payload_secrets(Payload& payload);

// The compact text: "accounts", "policies", "credentials", "rules", "projects", "routes",
// "settings" and "domain_rule_retired" (as true) always, every other entry only when non-empty.
std::string write_backup_payload(const Payload& payload);

}  // namespace lanternwick
