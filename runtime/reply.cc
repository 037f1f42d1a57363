#include "runtime/reply.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "runtime/operation_codec.h"

namespace lanternwick {

namespace opjson {
namespace {

struct DescriptorFields {
  uint8_t protocol = 0;
  std::string address;
  std::string token;
  std::optional<uint32_t> pid;
};

// A socket address as text: an IPv4 address or a bracketed IPv6 address, a colon and a port.
struct SocketAddressText {
  using type = std::string;
  static Status read(const Value& v, std::string& out) {
    if (!v.is_string()) return type_error(v, "socket address");
    const std::string& text = v.as_string();
    const Error refusal{"invalid socket address syntax"};
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return refusal;
    std::string host = text.substr(0, colon);
    std::string_view port = std::string_view(text).substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return refusal;
    boost::system::error_code error;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
      if (error) return refusal;
    } else {
      boost::asio::ip::make_address_v4(host, error);
      if (error) return refusal;
    }
    out = text;
    return {};
  }
  static Status write(const std::string& s, json::Writer& w) { return Text::write(s, w); }
};

}  // namespace

template <>
const Table& table_of<DescriptorFields>() {
  using R = DescriptorFields;
  static const FieldSpec fields[] = {
      LW_FIELD_SPEC_(protocol, uint8_t, U8, required, always, {})
      LW_FIELD_SPEC_(address, std::string, SocketAddressText, required, always, {})
      LW_FIELD_SPEC_(token, std::string, Text, required, always, {})
      LW_FIELD_SPEC_(pid, std::optional<uint32_t>, U32, optional, always, {})};
  static const Table table{"struct Descriptor", Unknown::strict, fields};
  return table;
}

}  // namespace opjson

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

Result<ControlDescriptor> read_control_descriptor(std::string_view text) {
  LW_ASSIGN_OR_RETURN(json::Value value, json::read_strict(text));
  opjson::DescriptorFields fields;
  LW_RETURN_IF_ERROR(
      opjson::read_table(opjson::table_of<opjson::DescriptorFields>(), value, &fields));
  ControlDescriptor descriptor;
  descriptor.protocol = fields.protocol;
  descriptor.address = std::move(fields.address);
  descriptor.token = std::move(fields.token);
  if (fields.pid) descriptor.pid = *fields.pid;
  return descriptor;
}

}  // namespace lanternwick
