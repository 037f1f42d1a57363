#include "runtime/operations/reply.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/operations/operation_codec.h"

namespace lanternwick {


std::string write_reply(const Reply& reply) {
  json::Writer w;
  w.begin_object();
  if (reply.ok) {
    w.key("status").string("ok").key("value").value(reply.value);
  } else {
    w.key("status").string("error").key("message").string(reply.message);
  }
  w.end_object();
  return std::move(w).take();
}

Result<Reply> read_reply(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value value, json::read_strict(text));
  if (!value.is_object()) return opjson::type_error(value, "internally tagged enum Reply");
  const json::Value* status = nullptr;
  for (const json::Member& m : value.members()) {
    if (m.key != "status") continue;
    if (status) return Error{"duplicate field `status`"};
    status = &m.value;
  }
  if (!status) return Error{"missing field `status`"};
  if (!status->is_string()) return opjson::type_error(*status, "variant identifier");
  const std::string& word = status->as_string();
  if (word != "ok" && word != "error") {
    return Error{"unknown variant `" + word + "`, expected `ok` or `error`"};
  }
  const bool ok = word == "ok";
  const std::string_view expected = ok ? "value" : "message";
  Reply reply;
  reply.ok = ok;
  bool seen = false;
  for (const json::Member& m : value.members()) {
    if (m.key == "status") continue;
    if (m.key != expected) {
      return Error{"unknown field `" + m.key + "`, expected `" + std::string(expected) + "`"};
    }
    if (seen) return Error{"duplicate field `" + m.key + "`"};
    seen = true;
    if (ok) {
      reply.value = m.value;
    } else {
      if (!m.value.is_string()) return opjson::type_error(m.value, "a string");
      reply.message = m.value.as_string();
    }
  }
  if (!seen) return Error{"missing field `" + std::string(expected) + "`"};
  return reply;
}

}  // namespace lanternwick
