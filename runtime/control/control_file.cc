#include "runtime/control/control_file.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/programs/processes.h"
#include "platform/files.h"
#include "base/json/json_reader.h"
#include "runtime/operations/operation_codec.h"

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

namespace {

// The descriptor's text as the reader meets it: an object or an array of the fields in their
// order, each member or element judged where it stands.
class DescriptorText final : public json::TopLevelVisitor {
 public:
  Status scalar(Value value) override { return type_error(value, "struct Descriptor"); }
  Status begin(bool object) override {
    object_form_ = object;
    return {};
  }
  Status key(const std::string& key) override { return members_.key(key); }
  Status opens(bool) override { return {}; }
  Status member(std::string, Value value) override { return members_.value(value); }
  Status element(Value value) override { return elements_.element(value); }
  Status end() override { return object_form_ ? members_.finish() : elements_.finish(); }
  const DescriptorFields& fields() const { return fields_; }

 private:
  bool object_form_ = true;
  DescriptorFields fields_;
  MemberReader members_{table_of<DescriptorFields>(), &fields_};
  ElementReader elements_{table_of<DescriptorFields>(), &fields_};
};

}  // namespace
}  // namespace opjson
namespace {

// The hello proof's fixed label: 23 ASCII bytes, the same on the server and on every client.
constexpr std::string_view kProofLabel = "lanternwick-control-v1:";
static_assert(kProofLabel.size() == 23);

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::string> two_uuids(RandomSource& random) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    LW_ASSIGN_OR_RETURN(std::string uuid, new_uuid_v4(random));
    for (char c : uuid) {
      if (c != '-') out.push_back(c);
    }
  }
  return out;
}

std::string control_path(const std::string& data_dir) {
  std::string path = data_dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + kControlFileName;
}

}  // namespace

std::string control_address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Result<std::string> new_control_token(RandomSource& random) { return two_uuids(random); }
Result<std::string> new_control_challenge(RandomSource& random) { return two_uuids(random); }

std::string control_proof(std::string_view token, std::string_view challenge) {
  std::string message(kProofLabel);
  message.append(challenge);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return hex_lower(std::span<const uint8_t>(mac, length));
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string descriptor_text(const Descriptor& descriptor) {
  json::Writer w;
  w.begin_object();
  w.key("protocol").unsigned_integer(descriptor.protocol);
  w.key("address").string(descriptor.address);
  w.key("token").string(descriptor.token);
  w.key("pid");
  if (descriptor.pid) {
    w.integer(*descriptor.pid);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

Result<uint16_t> accept_descriptor(const Descriptor& descriptor) {
  const Error unsafe{control_message::kUnsafeMetadata};
  if (descriptor.protocol != 1 || !is_hex64(descriptor.token)) return unsafe;
  constexpr std::string_view kHost = "127.0.0.1:";
  std::string_view address = descriptor.address;
  if (address.substr(0, kHost.size()) != kHost) return unsafe;
  // The port is read as a number: "127.0.0.1:08080" names port 8080, as a socket address does.
  std::string_view port_text = address.substr(kHost.size());
  if (port_text.empty()) return unsafe;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return unsafe;
  if (port == 0 || port > 65535) return unsafe;
  return static_cast<uint16_t>(port);
}

OwnerLookup find_control_owner(const std::string& data_dir) {
  OwnerLookup out;
  auto fail = [&](std::string message) {
    out.kind = OwnerLookup::Kind::failed;
    out.failure = std::move(message);
    return out;
  };
  const std::string path = control_path(data_dir);
  platform::OsResult<platform::FileStatus> st = platform::link_status(path);
  if (!st.ok()) {
    if (st.error().not_found()) return out;  // no owner
    return fail(control_message::kMetadataUnavailable);
  }
  auto bytes = open_capability_file(path, kControlFileLimit);
  if (!bytes.ok()) return fail(bytes.message());
  auto descriptor = read_descriptor(*bytes);
  if (!descriptor.ok()) return fail(control_message::kInvalidMetadata);
  auto port = accept_descriptor(*descriptor);
  if (!port.ok()) return fail(port.message());
  if (descriptor->pid && *descriptor->pid > 0 && *descriptor->pid <= INT32_MAX &&
      !process_alive(static_cast<uint32_t>(*descriptor->pid))) {
    return out;  // a stale descriptor left by an owner that did not stop cleanly
  }
  out.kind = OwnerLookup::Kind::found;
  out.descriptor = std::move(*descriptor);
  out.port = *port;
  return out;
}

Status write_control_descriptor(const std::string& data_dir, const Descriptor& descriptor) {
  return write_private_file(control_path(data_dir), descriptor_text(descriptor));
}

Result<Descriptor> read_descriptor(std::string_view text) {
  // The reading rules of a request text: at most 127 levels, every fault with its place.
  opjson::DescriptorText visitor;
  LW_ASSIGN_OR_RETURN(size_t end, json::read_streamed(text, 127, visitor));
  LW_RETURN_IF_ERROR(json::check_trailing(text, end));
  const opjson::DescriptorFields& fields = visitor.fields();
  Descriptor descriptor;
  descriptor.protocol = fields.protocol;
  descriptor.address = fields.address;
  descriptor.token = fields.token;
  if (fields.pid) descriptor.pid = *fields.pid;
  return descriptor;
}

}  // namespace lanternwick
