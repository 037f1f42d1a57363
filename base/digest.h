// SHA-256 digests (through OpenSSL) and their lower-case hexadecimal form; SipHash for short
// keyed 64-bit digests.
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

// SHA-256 of bytes handed over in pieces, for content too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given, in lower-case hexadecimal. Call once.
  std::string finish_hex();

 private:
  void* context_;
};

// SipHash-c-d (Aumasson and Bernstein) of `bytes` under the 128-bit key (k0, k1), each half read
// little-endian; c compression and d finalisation rounds (SipHash-1-3 by default).
uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c_rounds = 1, int d_rounds = 3);

}  // namespace lanternwick
