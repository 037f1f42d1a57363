#include "core/records/organization_records.h"

#include <utility>

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;
using records::RepeatedKeys;

constexpr RecordField kOrganizationFields[] = {
    {"id", true},          {"name", true},       {"domains", false},
    {"provider_organizations", false}, {"created_at", true}, {"kestrelmoor_id", false},
};
constexpr RecordShape kOrganizationShape{.name = "Organization", .fields = kOrganizationFields};
constexpr RecordShape kOrganizationValueShape{
    .name = "Organization", .fields = kOrganizationFields, .repeated = RepeatedKeys::last_wins};

constexpr RecordField kMachineFields[] = {
    {"pool", true}, {"name", true}, {"identity", false}, {"aliases", false}, {"created_at", true},
};
constexpr RecordShape kMachineShape{.name = "Machine", .fields = kMachineFields};

constexpr RecordField kDelegationFields[] = {
    {"sender_key", true},  {"from", false},     {"pool", true},      {"granted_at", true},
    {"lease_until", true}, {"ended_at", false}, {"purged_at", false},
};
constexpr RecordShape kDelegationShape{.name = "Delegation", .fields = kDelegationFields};

constexpr RecordField kDelegatedOutFields[] = {
    {"remote_id", true}, {"lease_hours", true}, {"sender_key", true}, {"sent", false},
};
constexpr RecordShape kDelegatedOutShape{.name = "DelegatedOut", .fields = kDelegatedOutFields};

Result<Organization> read_organization(const json::Value& value, const RecordShape& shape) {
  Organization org;
  LW_RETURN_IF_ERROR(records::read_record(value, shape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, org.id);
      case 1: return records::read_text(v, org.name);
      case 2: return records::read_text_list(v, org.domains);
      case 3: return records::read_text_list(v, org.provider_organizations);
      case 4: return records::read_i64(v, org.created_at);
      default: return records::read_optional_text(v, org.kestrelmoor_id);
    }
  }));
  return org;
}

Result<Organization> read_strict_organization(const json::Value& value) {
  return read_organization(value, kOrganizationShape);
}

// The object as a plain JSON value holds it: one member per key, with the later value.
json::Value::Members collapse_repeated_keys(const json::Value::Members& members) {
  json::Value::Members unique;
  unique.reserve(members.size());
  for (const json::Member& member : members) {
    bool replaced = false;
    for (json::Member& kept : unique) {
      if (kept.key == member.key) {
        kept.value = member.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.push_back(member);
  }
  return unique;
}

Result<Machine> read_machine(const json::Value& value) {
  Machine machine;
  LW_RETURN_IF_ERROR(records::read_record(value, kMachineShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, machine.pool);
      case 1: return records::read_text(v, machine.name);
      case 2: return records::read_optional_text(v, machine.identity);
      case 3: return records::read_text_list(v, machine.aliases);
      default: return records::read_i64(v, machine.created_at);
    }
  }));
  return machine;
}

Result<Delegation> read_delegation(const json::Value& value) {
  Delegation seat;
  LW_RETURN_IF_ERROR(records::read_record(value, kDelegationShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, seat.sender_key);
      case 1: return records::read_optional_text(v, seat.from);
      case 2: return records::read_text(v, seat.pool);
      case 3: return records::read_i64(v, seat.granted_at);
      case 4: return records::read_i64(v, seat.lease_until);
      case 5: return records::read_optional_i64(v, seat.ended_at);
      default: return records::read_optional_i64(v, seat.purged_at);
    }
  }));
  return seat;
}

Result<DelegatedOut> read_delegated_out(const json::Value& value) {
  DelegatedOut seat;
  LW_RETURN_IF_ERROR(
      records::read_record(value, kDelegatedOutShape, [&](size_t field, const json::Value& v) -> Status {
        switch (field) {
          case 0: return records::read_text(v, seat.remote_id);
          case 1: return records::read_u32(v, seat.lease_hours);
          case 2: return records::read_text(v, seat.sender_key);
          default: return records::read_optional_text(v, seat.sent);
        }
      }));
  return seat;
}

void write_organization(json::Writer& w, const Organization& org) {
  w.begin_object();
  w.key("id").string(org.id);
  w.key("name").string(org.name);
  if (!org.domains.empty()) records::write_text_list_entry(w, "domains", org.domains);
  if (!org.provider_organizations.empty()) {
    records::write_text_list_entry(w, "provider_organizations", org.provider_organizations);
  }
  w.key("created_at").integer(org.created_at);
  records::write_text_if_present(w, "kestrelmoor_id", org.kestrelmoor_id);
  w.end_object();
}

void write_machine(json::Writer& w, const Machine& machine) {
  w.begin_object();
  w.key("pool").string(machine.pool);
  w.key("name").string(machine.name);
  records::write_text_if_present(w, "identity", machine.identity);
  if (!machine.aliases.empty()) records::write_text_list_entry(w, "aliases", machine.aliases);
  w.key("created_at").integer(machine.created_at);
  w.end_object();
}

}  // namespace

Result<Organization> organization_from_value(const json::Value& value, uint64_t legacy_key_hash) {
  if (!value.is_object()) return read_organization(value, kOrganizationValueShape);
  json::Value::Members members = collapse_repeated_keys(value.members());
  // Each legacy key leaves the object; its value becomes `kestrelmoor_id` unless the object
  // already has one, which then wins.
  for (size_t i = 0; i < members.size();) {
    if (records::fnv1a_64(members[i].key) != legacy_key_hash) {
      ++i;
      continue;
    }
    json::Value legacy = std::move(members[i].value);
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    bool has_service_id = false;
    for (const json::Member& m : members) has_service_id = has_service_id || m.key == "kestrelmoor_id";
    if (!has_service_id) members.push_back(json::Member{"kestrelmoor_id", std::move(legacy)});
  }
  return read_organization(json::Value::object(std::move(members)), kOrganizationValueShape);
}

Result<std::vector<Organization>> organizations_from_values(const json::Value::Items& values) {
  std::vector<Organization> organizations;
  organizations.reserve(values.size());
  for (const json::Value& value : values) {
    LW_ASSIGN_OR_RETURN(Organization org, organization_from_value(value));
    organizations.push_back(std::move(org));
  }
  return organizations;
}

Result<std::vector<Organization>> read_organizations(const json::Value& value) {
  if (!value.is_array()) return records::type_error(value, "a sequence");
  return organizations_from_values(value.items());
}

Result<std::vector<Organization>> read_organization_records(const json::Value& value) {
  std::vector<Organization> organizations;
  LW_RETURN_IF_ERROR(records::read_list(value, organizations, read_strict_organization));
  return organizations;
}

Result<std::vector<Machine>> read_machine_list(const json::Value& value) {
  std::vector<Machine> machines;
  LW_RETURN_IF_ERROR(records::read_list(value, machines, read_machine));
  return machines;
}

Result<std::map<std::string, Delegation>> read_delegated_map(const json::Value& value) {
  std::map<std::string, Delegation> map;
  LW_RETURN_IF_ERROR(records::read_map(value, map, read_delegation));
  return map;
}

Result<std::map<std::string, DelegatedOut>> read_delegated_out_map(const json::Value& value) {
  std::map<std::string, DelegatedOut> map;
  LW_RETURN_IF_ERROR(records::read_map(value, map, read_delegated_out));
  return map;
}

void write_snapshot_organizations(json::Writer& w, const std::vector<Organization>& organizations) {
  w.key("organizations").begin_array();
  for (const Organization& org : organizations) write_organization(w, org);
  w.end_array();
}

void write_snapshot_machines(json::Writer& w, const std::vector<Machine>& machines) {
  w.key("machines").begin_array();
  for (const Machine& machine : machines) write_machine(w, machine);
  w.end_array();
}

void write_snapshot_delegated(json::Writer& w, const std::map<std::string, Delegation>& delegated) {
  w.key("delegated").begin_object();
  for (const auto& [account_id, seat] : delegated) {
    w.key(account_id).begin_object();
    w.key("sender_key").string(seat.sender_key);
    records::write_text_if_present(w, "from", seat.from);
    w.key("pool").string(seat.pool);
    w.key("granted_at").integer(seat.granted_at);
    w.key("lease_until").integer(seat.lease_until);
    records::write_i64_if_present(w, "ended_at", seat.ended_at);
    records::write_i64_if_present(w, "purged_at", seat.purged_at);
    w.end_object();
  }
  w.end_object();
}

void write_snapshot_delegated_out(json::Writer& w, const std::map<std::string, DelegatedOut>& delegated_out) {
  w.key("delegated_out").begin_object();
  for (const auto& [account_id, seat] : delegated_out) {
    w.key(account_id).begin_object();
    w.key("remote_id").string(seat.remote_id);
    w.key("lease_hours").unsigned_integer(seat.lease_hours);
    w.key("sender_key").string(seat.sender_key);
    records::write_text_if_present(w, "sent", seat.sent);
    w.end_object();
  }
  w.end_object();
}

}  // namespace lanternwick
