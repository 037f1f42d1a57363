#include "core/records/backup_payload.h"

#include "base/aead.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;

constexpr RecordField kPayloadFields[] = {
    {"accounts", true},
    {"policies", true},
    {"credentials", true},
    {"rules", false},
    {"projects", false},
    {"project_sources", false},
    {"routes", false},
    {"settings", false},
    {"agent_keys", false},
    {"organizations", false},
    {"memberships", false},
    {"project_organizations", false},
    {"project_more_organizations", false},
    {"project_shared_accounts", false},
    {"also_organizations", false},
    {"elsewhere", false},
    {"locations", false},
    {"assigned_to", false},
    {"domain_rule_retired", false},
    {"machines", false},
    {"machine_members", false},
    {"delegated_out", false},
};
constexpr RecordShape kPayloadShape{
    .name = "Payload", .fields = kPayloadFields, .unknown = records::UnknownKeys::skip};

Result<Payload> parse_payload(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value root, json::read_strict(text));
  // The record reader skips unknown keys before it looks for repeats; a payload key given twice,
  // known or not, is a damaged payload.
  if (root.is_object() && json::has_repeated_key(root)) return Error{"a payload key is given twice"};
  Payload p;
  LW_RETURN_IF_ERROR(records::read_record(root, kPayloadShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return assign(read_accounts(v), p.accounts);
      case 1: return assign(read_policies(v), p.policies);
      case 2: return records::read_map(v, p.credentials, credential_from_value);
      case 3: return assign(read_rules(v), p.rules);
      case 4: return assign(read_projects(v), p.projects);
      case 5: return records::read_text_list_map(v, p.project_sources);
      case 6: return records::read_text_map(v, p.routes);
      case 7: return records::read_text_map(v, p.settings);
      case 8: return assign(read_agent_key_copies(v), p.agent_keys);
      case 9: return assign(read_organization_records(v), p.organizations);
      case 10: return records::read_text_map(v, p.memberships);
      case 11: return records::read_text_map(v, p.project_organizations);
      case 12: return records::read_text_list_map(v, p.project_more_organizations);
      case 13: return records::read_text_list_map(v, p.project_shared_accounts);
      case 14: return records::read_text_list_map(v, p.also_organizations);
      case 15: return records::read_i64_map(v, p.elsewhere);
      case 16: return records::read_text_map(v, p.locations);
      case 17: return records::read_text_map(v, p.assigned_to);
      case 18: return records::read_bool(v, p.domain_rule_retired);
      case 19: return assign(read_machine_list(v), p.machines);
      case 20: return records::read_text_map(v, p.machine_members);
      default: return assign(read_delegated_out_map(v), p.delegated_out);
    }
  }));
  return p;
}

}  // namespace

Result<Payload> read_backup_payload(std::string_view text) {
  auto payload = parse_payload(text);
  if (!payload.ok()) return Error{std::string(kBackupDamagedMessage)};
  return payload;
}

void wipe_backup_payload_secrets(Payload& p) {
  for (auto& [id, c] : p.credentials) {
    wipe_text(c.access_token);
    if (c.refresh_token) wipe_text(*c.refresh_token);
    if (c.id_token) wipe_text(*c.id_token);
  }
  for (AgentKeyCopy& key : p.agent_keys) wipe_text(key.value);
}

std::string write_backup_payload(const Payload& p) {
  json::Writer w;
  w.begin_object();
  write_snapshot_accounts(w, p.accounts);
  write_snapshot_policies(w, p.policies);
  w.key("credentials").begin_object();
  for (const auto& [account_id, credential] : p.credentials) w.key(account_id).raw(credential_json(credential));
  w.end_object();
  write_snapshot_rules(w, p.rules);
  write_snapshot_projects(w, p.projects);
  if (!p.project_sources.empty()) records::write_text_list_map_entry(w, "project_sources", p.project_sources);
  records::write_text_map_entry(w, "routes", p.routes);
  records::write_text_map_entry(w, "settings", p.settings);
  if (!p.agent_keys.empty()) write_agent_key_copies(w, p.agent_keys);
  if (!p.organizations.empty()) write_snapshot_organizations(w, p.organizations);
  if (!p.memberships.empty()) records::write_text_map_entry(w, "memberships", p.memberships);
  if (!p.project_organizations.empty()) {
    records::write_text_map_entry(w, "project_organizations", p.project_organizations);
  }
  if (!p.project_more_organizations.empty()) {
    records::write_text_list_map_entry(w, "project_more_organizations", p.project_more_organizations);
  }
  if (!p.project_shared_accounts.empty()) {
    records::write_text_list_map_entry(w, "project_shared_accounts", p.project_shared_accounts);
  }
  if (!p.also_organizations.empty()) {
    records::write_text_list_map_entry(w, "also_organizations", p.also_organizations);
  }
  if (!p.elsewhere.empty()) records::write_snapshot_elsewhere(w, p.elsewhere);
  if (!p.locations.empty()) records::write_text_map_entry(w, "locations", p.locations);
  if (!p.assigned_to.empty()) records::write_text_map_entry(w, "assigned_to", p.assigned_to);
  w.key("domain_rule_retired").boolean(true);
  if (!p.machines.empty()) write_snapshot_machines(w, p.machines);
  if (!p.machine_members.empty()) records::write_text_map_entry(w, "machine_members", p.machine_members);
  if (!p.delegated_out.empty()) write_snapshot_delegated_out(w, p.delegated_out);
  w.end_object();
  return std::move(w).take();
}

}  // namespace lanternwick
