// The store's records inside operations go through the store's own readers and writers.
#include "core/records/chain_records.h"
#include "core/records/policy_records.h"
#include "base/utf8.h"
#include "runtime/operations/operation_codec.h"

namespace lanternwick::opjson {

namespace {

// The store's writers copy texts as they are; text that is not UTF-8 would not read back.
Status check_text(const std::string& text) {
  if (!is_valid_utf8(text)) return Error{"text contains invalid UTF-8 characters"};
  return {};
}

// The policy's provider is a word of the operation: read by the operation's word rules, an object
// whose one member holds an empty object included, where the store's file form takes only null.
Result<Provider> operation_provider(const Value& v) {
  Provider provider{};
  LW_RETURN_IF_ERROR(Word<Provider>::read(v, provider));
  return provider;
}

}  // namespace

// -0 is a floating-point number to an operation's integers, where the store's file form reads 0:
// it is turned into a floating-point value and the store's reader does the rest.
Status RotationPolicyCodec::read(const Value& v, RotationPolicy& out) {
  Value policy = v;
  if (policy.is_object()) {
    for (Member& m : policy.members()) {
      if (is_minus_zero(m.value)) m.value = Value::floating(-0.0);
    }
  }
  if (policy.is_array()) {
    for (Value& item : policy.items()) {
      if (is_minus_zero(item)) item = Value::floating(-0.0);
    }
  }
  LW_ASSIGN_OR_RETURN(out, read_rotation_policy_with(policy, operation_provider));
  return {};
}
Status RotationPolicyCodec::write(const RotationPolicy& p, json::Writer& w) {
  LW_RETURN_IF_ERROR(check_text(p.pool));
  LW_RETURN_IF_ERROR(check_text(p.target));
  write_rotation_policy(w, p);
  return {};
}

// Inside an operation a scope's kind may also be its declaration index (0 machine, 1 project,
// 2 workflow); the store's file form knows only the word. The first kind, the one judged, is
// turned from an index into its word and the store's reader does the rest.
Status ChainScopeCodec::read(const Value& v, ChainScope& out) {
  static constexpr std::string_view kinds[] = {"machine", "project", "workflow"};
  // An empty array has no kind, as an object without "kind" has none.
  if (v.is_array() && v.items().empty()) return Error{"missing field `kind`"};
  const Value* kind = nullptr;
  if (v.is_object()) kind = v.find("kind");
  if (v.is_array() && !v.items().empty()) kind = &v.items()[0];
  uint64_t index = 0;
  std::optional<Value> word;
  if (kind && is_minus_zero(*kind)) {
    word = Value::floating(-0.0);  // -0 is a floating-point number, never the index 0
  } else if (kind && kind->is_integer() && kind->get_u64(index)) {
    if (index >= std::size(kinds)) {
      return Error{"invalid value: integer `" + std::to_string(index) +
                   "`, expected variant index 0 <= i < 3"};
    }
    word = Value::string(std::string(kinds[index]));
  }
  if (!word) {
    LW_ASSIGN_OR_RETURN(out, read_chain_scope(v));
    return {};
  }
  Value named = v;
  if (named.is_array()) {
    named.items()[0] = *word;
  } else {
    for (Member& m : named.members()) {
      if (m.key != "kind") continue;
      m.value = *word;
      break;
    }
  }
  LW_ASSIGN_OR_RETURN(out, read_chain_scope(named));
  return {};
}
Status ChainScopeCodec::write(const ChainScope& s, json::Writer& w) {
  LW_RETURN_IF_ERROR(check_text(s.name));
  write_chain_scope(w, s);
  return {};
}

// An operation reads an executor's elements in order, so an element it refuses is reported before
// elements left over; the store's file form counts the elements first.
Status ExecutorCodec::read(const Value& v, Executor& out) {
  constexpr size_t kFields = 3;  // agent, account_id, key
  if (v.is_array() && v.items().size() > kFields) {
    Value fields = v;
    fields.items().resize(kFields);
    LW_RETURN_IF_ERROR(read_executor(fields));
  }
  LW_ASSIGN_OR_RETURN(out, read_executor(v));
  return {};
}
Status ExecutorCodec::write(const Executor& e, json::Writer& w) {
  LW_RETURN_IF_ERROR(check_text(e.agent));
  LW_RETURN_IF_ERROR(check_text(e.account_id.value_or("")));
  LW_RETURN_IF_ERROR(check_text(e.key.value_or("")));
  write_executor(w, e);
  return {};
}

}  // namespace lanternwick::opjson
