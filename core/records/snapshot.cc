#include "core/records/snapshot.h"

#include <algorithm>

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;

constexpr RecordField kSnapshotFields[] = {
    {"policies", false},
    {"accounts", true},
    {"routes", true},
    {"events", true},
    {"rules", false},
    {"projects", false},
    {"chains", false},
    {"agent_keys", false},
    {"kimi_accounts", false},
    {"organizations", false},
    {"memberships", false},
    {"also_organizations", false},
    {"isolated_organizations", false},
    {"subscriptions_only", false},
    {"elsewhere", false},
    {"locations", false},
    {"assigned_to", false},
    {"default_shared", false},
    {"default_lent", false},
    {"machines", false},
    {"returns_to", false},
    {"domain_rule_retired", false},
    {"delegated", false},
    {"delegated_out", false},
};
constexpr RecordShape kSnapshotShape{.name = "Snapshot", .fields = kSnapshotFields};

bool has_event(const Snapshot& s, std::string_view action) {
  return std::any_of(s.events.begin(), s.events.end(), [&](const Event& e) { return e.action == action; });
}

template <class Pred>
bool any_project(const Snapshot& s, Pred pred) {
  return std::any_of(s.projects.begin(), s.projects.end(), pred);
}

}  // namespace

Result<Snapshot> read_snapshot(const json::Value& value) {
  Snapshot s;
  LW_RETURN_IF_ERROR(records::read_record(value, kSnapshotShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return assign(read_policies(v), s.policies);
      case 1: return assign(read_accounts(v), s.accounts);
      case 2: return records::read_text_map(v, s.routes);
      case 3: return assign(read_events(v), s.events);
      case 4: return assign(read_rules(v), s.rules);
      case 5: return assign(read_projects(v), s.projects);
      case 6: return assign(read_chains(v), s.chains);
      case 7: return assign(read_agent_keys(v), s.agent_keys);
      case 8: return assign(read_kimi_accounts(v), s.kimi_accounts);
      case 9: return assign(read_organizations(v), s.organizations);
      case 10: return records::read_text_map(v, s.memberships);
      case 11: return records::read_text_list_map(v, s.also_organizations);
      case 12: return records::read_text_list(v, s.isolated_organizations);
      case 13: return records::read_text_list(v, s.subscriptions_only);
      case 14: return records::read_i64_map(v, s.elsewhere);
      case 15: return records::read_text_map(v, s.locations);
      case 16: return records::read_text_map(v, s.assigned_to);
      case 17: return records::read_text_list(v, s.default_shared);
      case 18: return records::read_text_list(v, s.default_lent);
      case 19: return assign(read_machine_list(v), s.machines);
      case 20: return records::read_text_map(v, s.returns_to);
      case 21: return records::read_bool(v, s.domain_rule_retired);
      case 22: return assign(read_delegated_map(v), s.delegated);
      default: return assign(read_delegated_out_map(v), s.delegated_out);
    }
  }));
  return s;
}

void write_snapshot(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  write_snapshot_policies(w, s.policies);
  write_snapshot_accounts(w, s.accounts);
  records::write_text_map_entry(w, "routes", s.routes);
  write_snapshot_events(w, s.events);
  if (!s.rules.empty()) write_snapshot_rules(w, s.rules);
  if (!s.projects.empty()) write_snapshot_projects(w, s.projects);
  if (!s.chains.empty()) write_snapshot_chains(w, s.chains);
  if (!s.agent_keys.empty()) write_snapshot_agent_keys(w, s.agent_keys);
  if (!s.kimi_accounts.empty()) write_snapshot_kimi_accounts(w, s.kimi_accounts);
  if (!s.organizations.empty()) write_snapshot_organizations(w, s.organizations);
  if (!s.memberships.empty()) records::write_text_map_entry(w, "memberships", s.memberships);
  if (!s.also_organizations.empty()) {
    records::write_text_list_map_entry(w, "also_organizations", s.also_organizations);
  }
  if (!s.isolated_organizations.empty()) {
    records::write_text_list_entry(w, "isolated_organizations", s.isolated_organizations);
  }
  if (!s.subscriptions_only.empty()) records::write_text_list_entry(w, "subscriptions_only", s.subscriptions_only);
  if (!s.elsewhere.empty()) records::write_snapshot_elsewhere(w, s.elsewhere);
  if (!s.locations.empty()) records::write_text_map_entry(w, "locations", s.locations);
  if (!s.assigned_to.empty()) records::write_text_map_entry(w, "assigned_to", s.assigned_to);
  if (!s.default_shared.empty()) records::write_text_list_entry(w, "default_shared", s.default_shared);
  if (!s.default_lent.empty()) records::write_text_list_entry(w, "default_lent", s.default_lent);
  if (!s.machines.empty()) write_snapshot_machines(w, s.machines);
  if (!s.returns_to.empty()) records::write_text_map_entry(w, "returns_to", s.returns_to);
  if (s.domain_rule_retired) w.key("domain_rule_retired").boolean(true);
  if (!s.delegated.empty()) write_snapshot_delegated(w, s.delegated);
  if (!s.delegated_out.empty()) write_snapshot_delegated_out(w, s.delegated_out);
  w.end_object();
}

bool has_project_event(const std::vector<Event>& events) {
  return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.action == "project"; });
}

uint32_t store_schema_version(const Snapshot& s) {
  if (!s.subscriptions_only.empty()) return 18;
  if (!s.isolated_organizations.empty()) return 17;
  if (!s.delegated_out.empty() || !s.delegated.empty() || has_event(s, "delegation")) return 16;
  if (any_project(s, [](const Project& p) { return p.tokens || p.off; })) return 15;
  if (!s.returns_to.empty() || !s.machines.empty() || has_event(s, "machine")) return 14;
  if (!s.default_shared.empty() || !s.default_lent.empty()) return 13;
  if (!s.assigned_to.empty()) return 12;
  if (s.domain_rule_retired) return 11;
  if (!s.locations.empty()) return 10;
  if (any_project(s, [](const Project& p) { return p.organizations.size() > 1 || !p.shared_accounts.empty(); }) ||
      !s.also_organizations.empty()) {
    return 9;
  }
  if (!s.elsewhere.empty()) return 8;
  if (std::any_of(s.organizations.begin(), s.organizations.end(),
                  [](const Organization& o) { return o.kestrelmoor_id.has_value(); })) {
    return 7;
  }
  if (any_project(s, [](const Project& p) { return p.organizations.size() == 1; })) return 6;
  if (any_project(s, [](const Project& p) { return !p.sources.empty(); })) return 5;
  if (!s.projects.empty() || has_project_event(s.events)) return 4;
  if (!s.rules.empty()) return 3;
  return 2;
}

}  // namespace lanternwick
