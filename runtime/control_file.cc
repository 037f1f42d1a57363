#include "runtime/control_file.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <charconv>
#include <sys/stat.h>

#include "core/digest.h"
#include "core/json_writer.h"
#include "core/private_storage.h"
#include "core/processes.h"
#include "runtime/reply.h"

namespace lanternwick {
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

std::string descriptor_text(const ControlDescriptor& descriptor) {
  json::Writer w;
  w.begin_object();
  w.key("protocol").integer(descriptor.protocol);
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

Result<uint16_t> accept_descriptor(const ControlDescriptor& descriptor) {
  const Error unsafe{control_message::kUnsafeMetadata};
  if (descriptor.protocol != 1 || !is_hex64(descriptor.token)) return unsafe;
  constexpr std::string_view kHost = "127.0.0.1:";
  std::string_view address = descriptor.address;
  if (address.substr(0, kHost.size()) != kHost) return unsafe;
  std::string_view port_text = address.substr(kHost.size());
  if (port_text.empty() || port_text.size() > 5) return unsafe;
  if (port_text.size() > 1 && port_text[0] == '0') return unsafe;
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;  // no owner
    return fail(control_message::kMetadataUnavailable);
  }
  auto bytes = open_capability_file(path, kControlFileLimit);
  if (!bytes.ok()) return fail(bytes.message());
  auto descriptor = read_control_descriptor(*bytes);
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

Status write_control_descriptor(const std::string& data_dir, const ControlDescriptor& descriptor) {
  return write_private_file(control_path(data_dir), descriptor_text(descriptor));
}

}  // namespace lanternwick
