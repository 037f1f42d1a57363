#include "core/records/chain_records.h"

#include <array>
#include <optional>
#include <vector>

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;

constexpr std::array<std::string_view, 3> kScopeKinds = {"machine", "project", "workflow"};
// The one further key of each kind, empty for the machine.
constexpr std::array<std::string_view, 3> kScopeFieldKeys = {"", "pool", "id"};
constexpr std::array<std::string_view, 3> kScopeVariantNames = {
    "ChainScope::Machine", "ChainScope::Project", "ChainScope::Workflow"};

constexpr RecordField kExecutorFields[] = {{"agent", true}, {"account_id", false}, {"key", false}};
constexpr RecordShape kExecutorShape{.name = "Executor", .fields = kExecutorFields};

constexpr RecordField kChainFields[] = {{"scope", true}, {"executors", true}, {"updated_at", true}};
constexpr RecordShape kChainShape{.name = "Chain", .fields = kChainFields};

Result<ChainScope::Kind> read_scope_kind(const json::Value& value) {
  if (!value.is_string()) return records::type_error(value, "variant identifier");
  for (size_t i = 0; i < kScopeKinds.size(); ++i) {
    if (kScopeKinds[i] == value.as_string()) return static_cast<ChainScope::Kind>(i);
  }
  return records::unknown_variant(value.as_string(), kScopeKinds);
}

// The members are taken as they are written: the first "kind" is judged where it stands and a
// second one is refused there; the other members wait for the variant: none that matter for the
// machine, exactly the one text key for a group or workflow.
Result<ChainScope> read_scope_object(const json::Value& value) {
  std::optional<ChainScope::Kind> kind;
  std::vector<const json::Member*> held;
  for (const json::Member& member : value.members()) {
    if (member.key != "kind") {
      held.push_back(&member);
      continue;
    }
    if (kind) return records::duplicate_field("kind");
    LW_ASSIGN_OR_RETURN(kind, read_scope_kind(member.value));
  }
  if (!kind) return records::missing_field("kind");
  ChainScope scope{*kind, {}};
  if (*kind == ChainScope::Kind::machine) return scope;

  const std::string_view field_key = kScopeFieldKeys[static_cast<size_t>(*kind)];
  bool seen = false;
  for (const json::Member* member : held) {
    if (member->key != field_key) {
      const std::string_view expected[] = {field_key};
      return records::unknown_field(member->key, expected);
    }
    if (seen) return records::duplicate_field(field_key);
    seen = true;
    LW_RETURN_IF_ERROR(records::read_text(member->value, scope.name));
  }
  if (!seen) return records::missing_field(field_key);
  return scope;
}

Result<ChainScope> read_scope_array(const json::Value& value) {
  const json::Value::Items& items = value.items();
  if (items.empty()) return records::missing_field("kind");
  LW_ASSIGN_OR_RETURN(ChainScope::Kind kind, read_scope_kind(items[0]));
  const size_t fields = kind == ChainScope::Kind::machine ? 0 : 1;
  const size_t given = items.size() - 1;
  if (given > fields) {
    return Error{"invalid length " + std::to_string(given) + ", expected " + std::to_string(fields) +
                 (fields == 1 ? " element" : " elements") + " in sequence"};
  }
  if (given < fields) {
    return Error{"invalid length 0, expected struct variant " +
                 std::string(kScopeVariantNames[static_cast<size_t>(kind)]) + " with 1 element"};
  }
  ChainScope scope{kind, {}};
  if (fields == 1) LW_RETURN_IF_ERROR(records::read_text(items[1], scope.name));
  return scope;
}

}  // namespace

std::string_view chain_scope_kind_name(ChainScope::Kind kind) { return kScopeKinds[static_cast<size_t>(kind)]; }

Result<ChainScope> read_chain_scope(const json::Value& value) {
  if (value.is_object()) return read_scope_object(value);
  if (value.is_array()) return read_scope_array(value);
  return records::type_error(value, "internally tagged enum ChainScope");
}

Result<Executor> read_executor(const json::Value& value) {
  Executor executor;
  LW_RETURN_IF_ERROR(records::read_record(value, kExecutorShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, executor.agent);
      case 1: return records::read_optional_text(v, executor.account_id);
      default: return records::read_optional_text(v, executor.key);
    }
  }));
  return executor;
}

Result<Chain> read_chain(const json::Value& value) {
  Chain chain;
  LW_RETURN_IF_ERROR(records::read_record(value, kChainShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return assign(read_chain_scope(v), chain.scope);
      case 1: return records::read_list(v, chain.executors, read_executor);
      default: return records::read_i64(v, chain.updated_at);
    }
  }));
  return chain;
}

Result<std::vector<Chain>> read_chains(const json::Value& value) {
  std::vector<Chain> chains;
  LW_RETURN_IF_ERROR(records::read_list(value, chains, read_chain));
  return chains;
}

void write_chain_scope(json::Writer& w, const ChainScope& scope) {
  w.begin_object();
  w.key("kind").string(chain_scope_kind_name(scope.kind));
  if (scope.kind != ChainScope::Kind::machine) {
    w.key(kScopeFieldKeys[static_cast<size_t>(scope.kind)]).string(scope.name);
  }
  w.end_object();
}

void write_executor(json::Writer& w, const Executor& executor) {
  w.begin_object();
  w.key("agent").string(executor.agent);
  records::write_text_if_present(w, "account_id", executor.account_id);
  records::write_text_if_present(w, "key", executor.key);
  w.end_object();
}

void write_chain(json::Writer& w, const Chain& chain) {
  w.begin_object();
  w.key("scope");
  write_chain_scope(w, chain.scope);
  w.key("executors").begin_array();
  for (const Executor& executor : chain.executors) write_executor(w, executor);
  w.end_array();
  w.key("updated_at").integer(chain.updated_at);
  w.end_object();
}

void write_snapshot_chains(json::Writer& w, const std::vector<Chain>& chains) {
  w.key("chains").begin_array();
  for (const Chain& chain : chains) write_chain(w, chain);
  w.end_array();
}

}  // namespace lanternwick
