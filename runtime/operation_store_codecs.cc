// The store's records inside operations go through the store's own readers and writers.
#include "core/chain_records.h"
#include "core/policy_records.h"
#include "core/utf8.h"
#include "runtime/operation_codec.h"

namespace lanternwick::opjson {

namespace {

// The store's writers copy texts as they are; text that is not UTF-8 would not read back.
Status check_text(const std::string& text) {
  if (!is_valid_utf8(text)) return Error{"text contains invalid UTF-8 characters"};
  return {};
}

}  // namespace

Status RotationPolicyCodec::read(const Value& v, RotationPolicy& out) {
  LW_ASSIGN_OR_RETURN(out, read_rotation_policy(v));
  return {};
}
Status RotationPolicyCodec::write(const RotationPolicy& p, json::Writer& w) {
  LW_RETURN_IF_ERROR(check_text(p.pool));
  LW_RETURN_IF_ERROR(check_text(p.target));
  write_rotation_policy(w, p);
  return {};
}

Status ChainScopeCodec::read(const Value& v, ChainScope& out) {
  LW_ASSIGN_OR_RETURN(out, read_chain_scope(v));
  return {};
}
Status ChainScopeCodec::write(const ChainScope& s, json::Writer& w) {
  LW_RETURN_IF_ERROR(check_text(s.name));
  write_chain_scope(w, s);
  return {};
}

Status ExecutorCodec::read(const Value& v, Executor& out) {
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
