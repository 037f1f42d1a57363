#include "runtime/handlers/settings_bundle.h"

#include <algorithm>
#include <set>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/inbox.h"
#include "core/agents/agent_settings.h"
#include "core/agents/claude_model.h"
#include "core/files/private_storage.h"
#include "core/limits/spend_file.h"
#include "core/records/record_reader.h"
#include "core/records/record_writer.h"
#include "core/sessions/agent_home_locations.h"
#include "core/shell/hook_choice.h"

namespace lanternwick {
namespace {

using records::RecordField;
using records::RecordShape;

// Writing.

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  records::write_text_list_entry(w, key, list);
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_group(json::Writer& w, const BundleGroupEntry& g) {
  w.begin_object();
  w.key("name").string(g.name);
  w.key("pool").string(g.pool);
  write_optional_text(w, "organization", g.organization);
  if (!g.also_organizations.empty()) write_texts(w, "also_organizations", g.also_organizations);
  write_texts(w, "repositories", g.repositories);
  write_texts(w, "plain_folders", g.plain_folders);
  write_texts(w, "sources", g.sources);
  w.end_object();
}

void write_organization(json::Writer& w, const BundleOrganization& o) {
  w.begin_object();
  w.key("name").string(o.name);
  write_texts(w, "domains", o.domains);
  if (!o.provider_organizations.empty()) write_texts(w, "provider_organizations", o.provider_organizations);
  w.end_object();
}

void write_bundle_ceilings(json::Writer& w, const std::vector<BundleCeiling>& ceilings) {
  w.key("ceilings").begin_array();
  for (const BundleCeiling& c : ceilings) {
    w.begin_object();
    records::write_text_if_present(w, "group", c.group);
    w.key("cents").unsigned_integer(c.cents);
    w.end_object();
  }
  w.end_array();
}

std::string write_bundle(const Bundle& b, bool with_signature) {
  json::Writer w;
  w.zero_with_exponent();  // a policy's zero percentage is signed as 0e0
  w.begin_object();
  w.key("format").string(b.format);
  w.key("exported_at").integer(b.exported_at);
  w.key("groups").begin_array();
  for (const BundleGroupEntry& g : b.groups) write_group(w, g);
  w.end_array();
  w.key("organizations").begin_array();
  for (const BundleOrganization& o : b.organizations) write_organization(w, o);
  w.end_array();
  w.key("agents");
  if (b.agents) {
    w.begin_object();
    write_optional_text(w, "default", b.agents->default_agent);
    write_texts(w, "disabled", b.agents->disabled);
    w.end_object();
  } else {
    w.null();
  }
  w.key("policies").begin_array();
  for (const RotationPolicy& p : b.policies) write_rotation_policy(w, p);
  w.end_array();
  if (b.inbox) {
    w.key("inbox").begin_object();
    w.key("origin").string(b.inbox->origin);
    w.key("client_id").string(b.inbox->client_id);
    w.end_object();
  }
  records::write_text_if_present(w, "shell_hook", b.shell_hook);
  if (!b.ceilings.empty()) write_bundle_ceilings(w, b.ceilings);
  records::write_text_if_present(w, "claude_model", b.claude_model);
  if (with_signature && b.signature) {
    w.key("signature").begin_object();
    w.key("key").string(b.signature->key);
    w.key("sig").string(b.signature->sig);
    w.end_object();
  }
  w.end_object();
  return std::move(w).take();
}

// Reading: every record refuses members it does not know and members given twice.

constexpr RecordField kGroupFields[] = {{"name", true},          {"pool", true},          {"organization", false},
                                        {"also_organizations", false}, {"repositories", false}, {"plain_folders", false},
                                        {"sources", false}};
constexpr RecordShape kGroupShape{.name = "Group", .fields = kGroupFields};
constexpr RecordField kOrganizationFields[] = {{"name", true}, {"domains", false}, {"provider_organizations", false}};
constexpr RecordShape kOrganizationShape{.name = "Organization", .fields = kOrganizationFields};
constexpr RecordField kAgentsFields[] = {{"default", false}, {"disabled", false}};
constexpr RecordShape kAgentsShape{.name = "Agents", .fields = kAgentsFields};
constexpr RecordField kInboxFields[] = {{"origin", true}, {"client_id", true}};
constexpr RecordShape kInboxShape{.name = "Inbox", .fields = kInboxFields};
constexpr RecordField kCeilingFields[] = {{"group", false}, {"cents", true}};
constexpr RecordShape kCeilingShape{.name = "Ceiling", .fields = kCeilingFields};
constexpr RecordField kSignatureFields[] = {{"key", true}, {"sig", true}};
constexpr RecordShape kSignatureShape{.name = "Signature", .fields = kSignatureFields};
constexpr RecordField kBundleFields[] = {
    {"format", true},    {"exported_at", true}, {"groups", false},   {"organizations", false},
    {"agents", false},   {"policies", false},   {"inbox", false},    {"shell_hook", false},
    {"ceilings", false}, {"claude_model", false}, {"signature", false}};
constexpr RecordShape kBundleShape{.name = "Bundle", .fields = kBundleFields};

Result<BundleGroupEntry> read_bundle_group(const json::Value& value) {
  BundleGroupEntry g;
  LW_RETURN_IF_ERROR(records::read_record(value, kGroupShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, g.name);
      case 1: return records::read_text(v, g.pool);
      case 2: return records::read_optional_text(v, g.organization);
      case 3: return records::read_text_list(v, g.also_organizations);
      case 4: return records::read_text_list(v, g.repositories);
      case 5: return records::read_text_list(v, g.plain_folders);
      default: return records::read_text_list(v, g.sources);
    }
  }));
  return g;
}

Result<BundleOrganization> read_bundle_organization(const json::Value& value) {
  BundleOrganization o;
  LW_RETURN_IF_ERROR(records::read_record(value, kOrganizationShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, o.name);
      case 1: return records::read_text_list(v, o.domains);
      default: return records::read_text_list(v, o.provider_organizations);
    }
  }));
  return o;
}

Result<BundleAgents> read_bundle_agents(const json::Value& value) {
  BundleAgents a;
  LW_RETURN_IF_ERROR(records::read_record(value, kAgentsShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_optional_text(v, a.default_agent);
    return records::read_text_list(v, a.disabled);
  }));
  return a;
}

Result<BundleInbox> read_bundle_inbox(const json::Value& value) {
  BundleInbox i;
  LW_RETURN_IF_ERROR(records::read_record(value, kInboxShape, [&](size_t field, const json::Value& v) -> Status {
    return records::read_text(v, field == 0 ? i.origin : i.client_id);
  }));
  return i;
}

Result<BundleCeiling> read_bundle_ceiling(const json::Value& value) {
  BundleCeiling c;
  LW_RETURN_IF_ERROR(records::read_record(value, kCeilingShape, [&](size_t field, const json::Value& v) -> Status {
    if (field == 0) return records::read_optional_text(v, c.group);
    return records::read_u32(v, c.cents);
  }));
  return c;
}

Result<Signature> read_bundle_signature(const json::Value& value) {
  Signature s;
  LW_RETURN_IF_ERROR(records::read_record(value, kSignatureShape, [&](size_t field, const json::Value& v) -> Status {
    return records::read_text(v, field == 0 ? s.key : s.sig);
  }));
  return s;
}

Result<Bundle> read_bundle_value(const json::Value& value) {
  if (!value.is_object()) return Error{kNotSettingsFile};
  Bundle b;
  LW_RETURN_IF_ERROR(records::read_record(value, kBundleShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, b.format);
      case 1: return records::read_i64(v, b.exported_at);
      case 2: return records::read_list(v, b.groups, read_bundle_group);
      case 3: return records::read_list(v, b.organizations, read_bundle_organization);
      case 4: return records::read_optional(v, b.agents, read_bundle_agents);
      case 5: return records::read_list(v, b.policies, read_rotation_policy);
      case 6: return records::read_optional(v, b.inbox, read_bundle_inbox);
      case 7: return records::read_optional_text(v, b.shell_hook);
      case 8: return records::read_list(v, b.ceilings, read_bundle_ceiling);
      case 9: return records::read_optional_text(v, b.claude_model);
      default: return records::read_optional(v, b.signature, read_bundle_signature);
    }
  }));
  return b;
}

bool listed(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string serialize_settings_bundle(const Bundle& bundle) { return write_bundle(bundle, true); }

std::string unsigned_bundle_bytes(const Bundle& bundle) { return write_bundle(bundle, false); }

json::Value settings_bundle_value(const Bundle& bundle) {
  // The writer's own text read back, every object's members then in ascending order of their keys
  // as in every answer; a file written from it verifies as the canonical text does. An answer
  // names a ceiling without a group by a null group, which the canonical text leaves out.
  json::Value value = *json::read_strict(serialize_settings_bundle(bundle));
  if (json::Value* ceilings = json::find_member(value, "ceilings"); ceilings != nullptr && ceilings->is_array()) {
    for (json::Value& ceiling : ceilings->items()) {
      if (ceiling.is_object() && ceiling.find("group") == nullptr) {
        ceiling.members().push_back({"group", json::Value()});
      }
    }
  }
  return sort_all_objects(std::move(value));
}

Result<Bundle> read_settings_bundle(std::string_view bytes) {
  if (bytes.size() > kBundleLimit) return Error{kNotSettingsFile};
  auto value = json::read_strict(bytes);
  if (!value.ok()) return Error{kNotSettingsFile};
  auto bundle = read_bundle_value(*value);
  if (!bundle.ok() || bundle->format != kSettingsFormat) return Error{kNotSettingsFile};
  return bundle;
}

Result<Bundle> bundle_groups(Bundle bundle, const std::vector<std::string>& pools) {
  if (pools.empty()) return bundle;
  for (const std::string& pool : pools) {
    const bool carried = std::any_of(bundle.groups.begin(), bundle.groups.end(),
                                     [&](const BundleGroupEntry& g) { return g.pool == pool; });
    if (!carried) return Error{kBundleGroupNotFound};
  }
  std::erase_if(bundle.groups, [&](const BundleGroupEntry& g) { return !listed(pools, g.pool); });
  std::vector<std::string> named;
  for (const BundleGroupEntry& g : bundle.groups) {
    if (g.organization) named.push_back(*g.organization);
    named.insert(named.end(), g.also_organizations.begin(), g.also_organizations.end());
  }
  std::erase_if(bundle.organizations, [&](const BundleOrganization& o) { return !listed(named, o.name); });
  std::erase_if(bundle.policies, [&](const RotationPolicy& p) { return !listed(pools, p.pool); });
  std::erase_if(bundle.ceilings, [&](const BundleCeiling& c) { return !c.group || !listed(pools, *c.group); });
  bundle.inbox.reset();
  bundle.shell_hook.reset();
  return bundle;
}

Bundle build_settings_bundle(const std::filesystem::path& data_dir, const Snapshot& snapshot, int64_t exported_at) {
  Bundle b;
  b.exported_at = exported_at;
  for (const Project& group : snapshot.projects) {
    if (auto entry = bundle_group_entry(snapshot, group)) b.groups.push_back(std::move(*entry));
  }
  for (const Organization& o : snapshot.organizations) {
    b.organizations.push_back({o.name, o.domains, o.provider_organizations});
  }
  if (auto agents = read_agent_settings(data_dir.string()); agents.ok()) {
    b.agents = BundleAgents{agents->default_agent, agents->disabled};
  }
  for (RotationPolicy policy : snapshot.policies) {
    policy.last_switched_at.reset();
    b.policies.push_back(std::move(policy));
  }
  if (auto inbox = read_inbox_link(data_dir); inbox.ok() && *inbox) {
    b.inbox = BundleInbox{(*inbox)->origin, (*inbox)->client_id};
  }
  if (const std::optional<bool> off = shell_hook_off(data_dir.string())) b.shell_hook = *off ? "off" : "on";
  if (auto spend = load_spend_file(data_dir); spend.ok()) {
    for (const Ceiling& c : spend->ceilings) {
      if (c.scope.kind == ChainScope::Kind::machine) {
        b.ceilings.push_back({std::nullopt, c.cents});
      } else if (c.scope.kind == ChainScope::Kind::project) {
        b.ceilings.push_back({c.scope.name, c.cents});
      }
    }
  }
  std::optional<std::string> config_dir;
  if (auto home = person_claude_home()) config_dir = home->string();
  b.claude_model = effective_claude_model(data_dir.string(), config_dir);
  return b;
}

}  // namespace lanternwick
