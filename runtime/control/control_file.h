// The control channel's shared pieces, used by the server and by every client: the descriptor
// "control.json" (how a client finds the owner), the channel's token, the hello proof, and the
// lookup that tells a client whether an owner runs.
// Thread-safety: stateless functions; any thread may call. The file functions block on the file
// system, so asynchronous callers run them through the blocking bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/identifiers.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kControlFileName[] = "control.json";
inline constexpr uint64_t kControlFileLimit = 4096;

namespace control_message {
inline constexpr char kMetadataUnavailable[] = "Control metadata unavailable.";
inline constexpr char kInvalidMetadata[] = "Invalid control metadata. Do not bypass a running owner.";
inline constexpr char kUnsafeMetadata[] =
    "Unsafe control metadata. Expected a private loopback capability.";
}  // namespace control_message

// The content of "control.json": one compact object with the keys in this order.
struct Descriptor {
  uint8_t protocol = 1;
  std::string address;  // "127.0.0.1:" and the decimal port
  std::string token;    // 64 hexadecimal characters
  std::optional<int64_t> pid;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// A fresh token: two random version-4 UUIDs as 32 lower-case hex digits each, one after the
// other. Fails when the random source cannot give its bytes; nothing may go out without one.
Result<std::string> new_control_token(RandomSource& random = system_random());
// A fresh hello challenge, made the same way as a token.
Result<std::string> new_control_challenge(RandomSource& random = system_random());

// The hello proof: HMAC-SHA256 keyed with the token's 64 characters as ASCII bytes over a fixed
// 23-byte label followed by the challenge exactly as received; 64 lower-case hex characters.
std::string control_proof(std::string_view token, std::string_view challenge);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);

// The compact JSON text of a descriptor (keys protocol, address, token, pid).
std::string descriptor_text(const Descriptor& descriptor);

// The address text of the loopback listener on `port`: "127.0.0.1:" and the port in decimal. It
// is also the Host of every request to that listener.
std::string control_address(uint16_t port);

// The port of an acceptable descriptor: protocol 1, an IPv4 address equal to 127.0.0.1 with a
// port other than 0, and a token of 64 hex characters. Refusal: control_message::kUnsafeMetadata.
Result<uint16_t> accept_descriptor(const Descriptor& descriptor);

// What a client learns from the data folder about the owner.
struct OwnerLookup {
  enum class Kind { found, no_owner, failed };
  Kind kind = Kind::no_owner;
  Descriptor descriptor;  // when found
  uint16_t port = 0;             // when found
  std::string failure;           // when failed
};

// Reads "control.json" strictly: one object of "protocol" (0 to 255), "address" (an IP address,
// a colon and a port), "token" (a string) and "pid" (0 to 4294967295, or null or left out), no
// other or repeated key; or an array of these four in this order, "pid" left off or not; nothing
// after the value; at most 127 levels. Every fault ends with " at line L column C". Whether the
// descriptor is acceptable (protocol 1, 127.0.0.1, the token's form) is for `accept_descriptor`
// to judge.
Result<Descriptor> read_descriptor(std::string_view text);

// The descriptor of the data folder's owner: no file, or a positive pid that no longer exists,
// means no owner; a file that is not a private capability, not a descriptor
// (`read_descriptor`; refused with control_message::kInvalidMetadata) or not acceptable
// is a failure with its message (the caller must then not take the store).
OwnerLookup find_control_owner(const std::string& data_dir);

// Writes "control.json" privately (owner-only file through a temporary file and one rename).
Status write_control_descriptor(const std::string& data_dir, const Descriptor& descriptor);

}  // namespace lanternwick
