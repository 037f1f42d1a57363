// INTERIM: readers and writers of the store records inside operations, until the store's own
// readers land.
#include "runtime/operation_codec.h"

namespace lanternwick::opjson {

template <>
const Table& table_of<RotationPolicy>() {
  using R = RotationPolicy;
  static const FieldSpec fields[] = {
      LW_FIELD_SPEC_(provider, Provider, Word<Provider>, required, always, {})
      LW_FIELD_SPEC_(pool, std::string, Text, required, always, {})
      LW_FIELD_SPEC_(target, std::string, Text, required, always, {})
      LW_FIELD_SPEC_(enabled, bool, Bool, defaulted, always, {})
      LW_FIELD_SPEC_(threshold_percent, double, F64, required, always, {})
      LW_FIELD_SPEC_(hysteresis_percent, double, F64, required, always, {})
      LW_FIELD_SPEC_(cooldown_seconds, int64_t, I64, required, always, {})
      LW_FIELD_SPEC_(max_age_seconds, int64_t, I64, required, always, {})
      LW_FIELD_SPEC_(last_switched_at, std::optional<int64_t>, I64, optional, always, {})};
  static const Table table{"struct RotationPolicy", Unknown::strict, fields};
  return table;
}

template <>
const Table& table_of<Executor>() {
  using R = Executor;
  static const FieldSpec fields[] = {
      LW_FIELD_SPEC_(agent, std::string, Text, required, always, {})
      LW_FIELD_SPEC_(account_id, std::optional<std::string>, Text, optional, if_set, {})
      LW_FIELD_SPEC_(key, std::optional<std::string>, Text, optional, if_set, {})};
  static const Table table{"struct Executor", Unknown::strict, fields};
  return table;
}

template <>
const Table& table_of<ChainScope::Project>() {
  using R = ChainScope::Project;
  static const FieldSpec fields[] = {LW_FIELD_SPEC_(pool, std::string, Text, required, always, {})};
  static const Table table{"struct variant ChainScope::Project", Unknown::strict, fields};
  return table;
}

template <>
const Table& table_of<ChainScope::Workflow>() {
  using R = ChainScope::Workflow;
  static const FieldSpec fields[] = {LW_FIELD_SPEC_(id, std::string, Text, required, always, {})};
  static const Table table{"struct variant ChainScope::Workflow", Unknown::strict, fields};
  return table;
}

Status RotationPolicyCodec::read(const Value& v, RotationPolicy& out) {
  out = RotationPolicy{};
  return read_table(table_of<RotationPolicy>(), v, &out);
}
Status RotationPolicyCodec::write(const RotationPolicy& p, json::Writer& w) {
  w.begin_object();
  LW_RETURN_IF_ERROR(write_fields(table_of<RotationPolicy>(), &p, w));
  w.end_object();
  return {};
}

Status ExecutorCodec::read(const Value& v, Executor& out) {
  out = Executor{};
  return read_table(table_of<Executor>(), v, &out);
}
Status ExecutorCodec::write(const Executor& e, json::Writer& w) {
  w.begin_object();
  LW_RETURN_IF_ERROR(write_fields(table_of<Executor>(), &e, w));
  w.end_object();
  return {};
}

Status ChainScopeCodec::read(const Value& v, ChainScope& out) {
  static constexpr std::string_view kinds[] = {"machine", "project", "workflow"};
  std::vector<const Member*> rest;
  std::span<const Value> items;
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const Member& m : v.members()) {
      if (m.key != "kind") {
        rest.push_back(&m);
        continue;
      }
      if (tag) return Error{"duplicate field `kind`"};
      tag = &m.value;
    }
  } else if (v.is_array()) {
    if (!v.items().empty()) {
      tag = &v.items()[0];
      items = std::span<const Value>(v.items()).subspan(1);
    }
  } else {
    return type_error(v, "internally tagged enum ChainScope");
  }
  if (!tag) return Error{"missing field `kind`"};
  size_t index = 0;
  if (tag->is_string()) {
    index = 3;
    for (size_t i = 0; i < 3; ++i) {
      if (kinds[i] == tag->as_string()) index = i;
    }
    if (index == 3) return unknown_variant(tag->as_string(), kinds);
  } else {
    uint64_t n = 0;
    if (!tag->is_integer() || !tag->get_u64(n)) return type_error(*tag, "variant identifier");
    if (n >= 3) {
      return Error{"invalid value: integer `" + std::to_string(n) +
                   "`, expected variant index 0 <= i < 3"};
    }
    index = static_cast<size_t>(n);
  }
  if (index == 0) {
    if (!v.is_object() && !items.empty()) return too_long(items.size(), 0);
    out.value = ChainScope::Machine{};
    return {};
  }
  if (index == 1) {
    ChainScope::Project project;
    LW_RETURN_IF_ERROR(v.is_object() ? read_members(table_of<ChainScope::Project>(), rest, &project)
                                     : read_elements(table_of<ChainScope::Project>(), items, &project));
    out.value = std::move(project);
    return {};
  }
  ChainScope::Workflow workflow;
  LW_RETURN_IF_ERROR(v.is_object()
                         ? read_members(table_of<ChainScope::Workflow>(), rest, &workflow)
                         : read_elements(table_of<ChainScope::Workflow>(), items, &workflow));
  out.value = std::move(workflow);
  return {};
}

Status ChainScopeCodec::write(const ChainScope& s, json::Writer& w) {
  w.begin_object();
  if (const auto* project = std::get_if<ChainScope::Project>(&s.value)) {
    w.key("kind").string("project").key("pool");
    LW_RETURN_IF_ERROR(Text::write(project->pool, w));
  } else if (const auto* workflow = std::get_if<ChainScope::Workflow>(&s.value)) {
    w.key("kind").string("workflow").key("id");
    LW_RETURN_IF_ERROR(Text::write(workflow->id, w));
  } else {
    w.key("kind").string("machine");
  }
  w.end_object();
  return {};
}

}  // namespace lanternwick::opjson
