// Organizations, machines and delegated seats of the account store (`Organization`, `Machine`,
// `Delegation`, `DelegatedOut`) and their JSON form. The store file reads its organizations in
// two stages: each element as a plain JSON value (so a key given twice keeps its later value),
// then a legacy key for the online service id is moved to `kestrelmoor_id`; a backup reads them
// strictly, as records. Readers check form only.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick {

struct Organization {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  std::vector<std::string> provider_organizations;  // "claude:<id>" or "codex:<id>"
  int64_t created_at = 0;
  std::optional<std::string> kestrelmoor_id;  // the id at the online account service, while linked
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct Machine {
  std::string pool;  // begins "machine_"
  std::string name;  // as ssh knows it
  std::optional<std::string> identity;
  std::vector<std::string> aliases;
  int64_t created_at = 0;
  friend bool operator==(const Machine&, const Machine&) = default;
};

// A seat another machine delegated to this computer; kept under the seat's account id.
struct Delegation {
  std::string sender_key;
  std::optional<std::string> from;
  std::string pool;
  int64_t granted_at = 0;
  int64_t lease_until = 0;
  std::optional<int64_t> ended_at;
  std::optional<int64_t> purged_at;
  friend bool operator==(const Delegation&, const Delegation&) = default;
};

// A seat this computer delegated to another machine; kept under the seat's account id.
struct DelegatedOut {
  std::string remote_id;
  uint32_t lease_hours = 0;
  std::string sender_key;
  std::optional<std::string> sent;
  friend bool operator==(const DelegatedOut&, const DelegatedOut&) = default;
};

// The hash that alone identifies the legacy organization key.
inline constexpr uint64_t kLegacyOrganizationKeyHash = 0x556f8306d8303706ULL;

// Store-file form: the legacy-key step (every key whose 64-bit FNV-1a hash is `legacy_key_hash`),
// then the record, a repeated key keeping its later value.
Result<Organization> organization_from_value(const json::Value& value,
                                             uint64_t legacy_key_hash = kLegacyOrganizationKeyHash);
Result<std::vector<Organization>> organizations_from_values(const json::Value::Items& values);
// The value of the snapshot's "organizations": an array, read through organization_from_value.
Result<std::vector<Organization>> read_organizations(const json::Value& value);
// Backup form: strict records, no legacy-key step.
Result<std::vector<Organization>> read_organization_records(const json::Value& value);

Result<std::vector<Machine>> read_machine_list(const json::Value& value);
Result<std::map<std::string, Delegation>> read_delegated_map(const json::Value& value);
Result<std::map<std::string, DelegatedOut>> read_delegated_out_map(const json::Value& value);

// Snapshot entries; callers write them only when the list or map holds an entry.
void write_snapshot_organizations(json::Writer& w, const std::vector<Organization>& organizations);
void write_snapshot_machines(json::Writer& w, const std::vector<Machine>& machines);
void write_snapshot_delegated(json::Writer& w, const std::map<std::string, Delegation>& delegated);
void write_snapshot_delegated_out(json::Writer& w, const std::map<std::string, DelegatedOut>& delegated_out);

}  // namespace lanternwick
