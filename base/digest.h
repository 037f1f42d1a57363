// SHA-256 digests (through OpenSSL) and their lower-case hexadecimal form.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lanternwick {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of any byte string, as defined by FIPS 180-4.
Sha256Digest sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, in byte order. Digests are never written in
// upper case.
std::string hex_lower(std::span<const uint8_t> bytes);

// hex_lower(sha256(bytes)): 64 characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace lanternwick
