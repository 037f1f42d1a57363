// Ed25519 (RFC 8032) through OpenSSL: the public key of a 32-byte seed, signing (deterministic)
// and checking a signature. Keys and signatures are raw bytes here; callers choose their text
// form. Seeds held here are wiped when they go out of scope.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519PublicBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// None when the seed is not 32 bytes or OpenSSL fails.
std::optional<std::string> ed25519_public_key(std::string_view seed);
std::optional<std::string> ed25519_sign(std::string_view seed, std::string_view message);
// False for a key or signature of the wrong length as for a signature that does not hold.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace lanternwick
