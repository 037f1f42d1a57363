#include "core/records/policy_records.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;

constexpr RecordField kPolicyFields[] = {
    {"provider", true},           {"pool", true},           {"target", true},
    {"enabled", false},           {"threshold_percent", true}, {"hysteresis_percent", true},
    {"cooldown_seconds", true},   {"max_age_seconds", true}, {"last_switched_at", false},
};
constexpr RecordShape kPolicyShape{.name = "RotationPolicy", .fields = kPolicyFields};

constexpr RecordField kRuleFields[] = {
    {"path", true},    {"provider", true},   {"account_id", true},  {"target", true},
    {"enabled", true}, {"created_at", true}, {"expires_at", false},
};
constexpr RecordShape kRuleShape{.name = "ProjectRule", .fields = kRuleFields};

constexpr RecordField kProjectFields[] = {
    {"pool", true},           {"name", true},           {"folders", true},          {"created_at", true},
    {"sources", false},       {"organization", false},  {"organizations", false},   {"shared_accounts", false},
    {"tokens", false},        {"off", false},
};
constexpr RecordShape kProjectShape{.name = "ProjectWire", .fields = kProjectFields};

Result<ProjectRule> read_project_rule(const json::Value& value) {
  ProjectRule rule;
  LW_RETURN_IF_ERROR(records::read_record(value, kRuleShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, rule.path);
      case 1: return assign(read_provider(v), rule.provider);
      case 2: return records::read_text(v, rule.account_id);
      case 3: return records::read_text(v, rule.target);
      case 4: return records::read_bool(v, rule.enabled);
      case 5: return records::read_i64(v, rule.created_at);
      default: return records::read_optional_i64(v, rule.expires_at);
    }
  }));
  return rule;
}

Result<Project> read_project(const json::Value& value) {
  LW_ASSIGN_OR_RETURN(ProjectWire wire, read_project_wire(value));
  return project_from_wire(std::move(wire));
}

bool is_policy_pool(std::string_view pool) {
  if (pool.empty() || pool.size() > 32) return false;
  return std::all_of(pool.begin(), pool.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Status validate_rotation_policy(const RotationPolicy& p) {
  const bool target_ok = p.target == "managed" || (p.target == "claude_cli" && p.provider == Provider::claude);
  const bool threshold_ok = std::isfinite(p.threshold_percent) && p.threshold_percent > 0 && p.threshold_percent <= 100;
  const bool hysteresis_ok = std::isfinite(p.hysteresis_percent) && p.hysteresis_percent >= 0 &&
                             p.hysteresis_percent < p.threshold_percent;
  const bool cooldown_ok = p.cooldown_seconds >= 0 && p.cooldown_seconds <= 604800;
  const bool max_age_ok = p.max_age_seconds >= 1 && p.max_age_seconds <= 86400;
  const bool switched_ok = !p.last_switched_at || *p.last_switched_at > 0;
  if (is_policy_pool(p.pool) && target_ok && threshold_ok && hysteresis_ok && cooldown_ok && max_age_ok &&
      switched_ok) {
    return {};
  }
  return Error{"Invalid rotation policy"};
}

RotationPolicy default_rotation_policy(Provider provider, std::string pool) {
  return RotationPolicy{
      .provider = provider,
      .pool = std::move(pool),
      .target = "managed",
      .enabled = true,
      .threshold_percent = 90,
      .hysteresis_percent = 10,
      .cooldown_seconds = 1800,
      .max_age_seconds = 300,
      .last_switched_at = std::nullopt,
  };
}

RotationPolicy managed_rotation_policy(const std::vector<RotationPolicy>& policies, Provider provider,
                                       std::string_view pool) {
  for (const RotationPolicy& p : policies) {
    if (p.provider == provider && p.pool == pool && p.target == "managed") return p;
  }
  return default_rotation_policy(provider, std::string(pool));
}

double managed_release_percent(const std::vector<RotationPolicy>& policies, Provider provider, std::string_view pool) {
  const RotationPolicy chosen = managed_rotation_policy(policies, provider, pool);
  const double level = chosen.threshold_percent - chosen.hysteresis_percent;
  return std::clamp(level, 1.0, 100.0);
}

Project project_from_wire(ProjectWire wire) {
  std::vector<std::string> organizations;
  if (wire.organization) organizations.push_back(std::move(*wire.organization));
  for (std::string& id : wire.organizations) {
    if (std::find(organizations.begin(), organizations.end(), id) == organizations.end()) {
      organizations.push_back(std::move(id));
    }
  }
  return Project{
      .pool = std::move(wire.pool),
      .name = std::move(wire.name),
      .folders = std::move(wire.folders),
      .created_at = wire.created_at,
      .sources = std::move(wire.sources),
      .organizations = std::move(organizations),
      .shared_accounts = std::move(wire.shared_accounts),
      .tokens = wire.tokens,
      .off = wire.off,
  };
}

ProjectWire project_to_wire(Project project) {
  ProjectWire wire{
      .pool = std::move(project.pool),
      .name = std::move(project.name),
      .folders = std::move(project.folders),
      .created_at = project.created_at,
      .sources = std::move(project.sources),
      .organization = std::nullopt,
      .organizations = {},
      .shared_accounts = std::move(project.shared_accounts),
      .tokens = project.tokens,
      .off = project.off,
  };
  if (project.organizations.size() == 1) {
    wire.organization = std::move(project.organizations.front());
  } else {
    wire.organizations = std::move(project.organizations);
  }
  return wire;
}

Result<RotationPolicy> read_rotation_policy(const json::Value& value) {
  return read_rotation_policy_with(value, read_provider);
}

Result<RotationPolicy> read_rotation_policy_with(const json::Value& value,
                                                 Result<Provider> (*provider)(const json::Value&)) {
  RotationPolicy policy;
  LW_RETURN_IF_ERROR(records::read_record(value, kPolicyShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return assign(provider(v), policy.provider);
      case 1: return records::read_text(v, policy.pool);
      case 2: return records::read_text(v, policy.target);
      case 3: return records::read_bool(v, policy.enabled);
      case 4: return records::read_f64(v, policy.threshold_percent);
      case 5: return records::read_f64(v, policy.hysteresis_percent);
      case 6: return records::read_i64(v, policy.cooldown_seconds);
      case 7: return records::read_i64(v, policy.max_age_seconds);
      default: return records::read_optional_i64(v, policy.last_switched_at);
    }
  }));
  return policy;
}

Result<std::vector<RotationPolicy>> read_policies(const json::Value& value) {
  std::vector<RotationPolicy> policies;
  LW_RETURN_IF_ERROR(records::read_list(value, policies, read_rotation_policy));
  return policies;
}

Result<std::vector<ProjectRule>> read_rules(const json::Value& value) {
  std::vector<ProjectRule> rules;
  LW_RETURN_IF_ERROR(records::read_list(value, rules, read_project_rule));
  return rules;
}

Result<ProjectWire> read_project_wire(const json::Value& value) {
  ProjectWire wire;
  LW_RETURN_IF_ERROR(records::read_record(value, kProjectShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, wire.pool);
      case 1: return records::read_text(v, wire.name);
      case 2: return records::read_text_list(v, wire.folders);
      case 3: return records::read_i64(v, wire.created_at);
      case 4: return records::read_text_list(v, wire.sources);
      case 5: return records::read_optional_text(v, wire.organization);
      case 6: return records::read_text_list(v, wire.organizations);
      case 7: return records::read_text_list(v, wire.shared_accounts);
      case 8: return records::read_bool(v, wire.tokens);
      default: return records::read_bool(v, wire.off);
    }
  }));
  return wire;
}

Result<std::vector<Project>> read_projects(const json::Value& value) {
  std::vector<Project> projects;
  LW_RETURN_IF_ERROR(records::read_list(value, projects, read_project));
  return projects;
}

void write_rotation_policy(json::Writer& w, const RotationPolicy& policy) {
  w.begin_object();
  w.key("provider").string(provider_name(policy.provider));
  w.key("pool").string(policy.pool);
  w.key("target").string(policy.target);
  w.key("enabled").boolean(policy.enabled);
  w.key("threshold_percent").floating(policy.threshold_percent);
  w.key("hysteresis_percent").floating(policy.hysteresis_percent);
  w.key("cooldown_seconds").integer(policy.cooldown_seconds);
  w.key("max_age_seconds").integer(policy.max_age_seconds);
  w.key("last_switched_at");
  records::write_i64_or_null(w, policy.last_switched_at);
  w.end_object();
}

void write_project_rule(json::Writer& w, const ProjectRule& rule) {
  w.begin_object();
  w.key("path").string(rule.path);
  w.key("provider").string(provider_name(rule.provider));
  w.key("account_id").string(rule.account_id);
  w.key("target").string(rule.target);
  w.key("enabled").boolean(rule.enabled);
  w.key("created_at").integer(rule.created_at);
  w.key("expires_at");
  records::write_i64_or_null(w, rule.expires_at);
  w.end_object();
}

void write_project_wire(json::Writer& w, const ProjectWire& wire) {
  w.begin_object();
  w.key("pool").string(wire.pool);
  w.key("name").string(wire.name);
  records::write_text_list_entry(w, "folders", wire.folders);
  w.key("created_at").integer(wire.created_at);
  if (!wire.sources.empty()) records::write_text_list_entry(w, "sources", wire.sources);
  records::write_text_if_present(w, "organization", wire.organization);
  if (!wire.organizations.empty()) records::write_text_list_entry(w, "organizations", wire.organizations);
  if (!wire.shared_accounts.empty()) records::write_text_list_entry(w, "shared_accounts", wire.shared_accounts);
  if (wire.tokens) w.key("tokens").boolean(true);
  if (wire.off) w.key("off").boolean(true);
  w.end_object();
}

void write_snapshot_policies(json::Writer& w, const std::vector<RotationPolicy>& policies) {
  w.key("policies").begin_array();
  for (const RotationPolicy& policy : policies) write_rotation_policy(w, policy);
  w.end_array();
}

void write_snapshot_rules(json::Writer& w, const std::vector<ProjectRule>& rules) {
  w.key("rules").begin_array();
  for (const ProjectRule& rule : rules) write_project_rule(w, rule);
  w.end_array();
}

void write_snapshot_projects(json::Writer& w, const std::vector<Project>& projects) {
  w.key("projects").begin_array();
  for (const Project& project : projects) write_project_wire(w, project_to_wire(project));
  w.end_array();
}

}  // namespace lanternwick
