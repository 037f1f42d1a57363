// Identifiers: fresh random version-4 UUIDs from the operating system's entropy, the derived
// account reference that other tools see, and the check for short client-given ids.
// Thread-safety: all functions may be called from any thread; `system_random()` keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

// A source of random bytes. Tests substitute their own; production code uses `system_random()`.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely, or gives false. Never falls back to weaker randomness.
  virtual bool fill(std::span<uint8_t> out) = 0;
};

// The operating system's entropy call (through OpenSSL's seed source, which adds no generator),
// asked for at most 256 bytes at a time. Fails rather than give weaker bytes.
RandomSource& system_random();

// A fresh random UUID (version 4, RFC 9562) as 36 lower-case characters, 8-4-4-4-12. When the
// source cannot give its 16 bytes no identifier is made and the caller abandons its work.
Result<std::string> new_uuid_v4(RandomSource& random = system_random());

// True when `text` is a UUID in one of the four standard forms, hex digits of either case:
// 32 digits; 8-4-4-4-12 with hyphens; that form in braces; that form after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// True when `text` is a UUID in the form `new_uuid_v4` gives: 36 characters, lower-case hex
// digits, hyphens after the 8th, 12th, 16th and 20th digit.
bool is_canonical_uuid(std::string_view text);

// `text` unchanged when it is a UUID in a standard form; else "lw-" and the first 12 hex digits
// of the SHA-256 of its bytes. Outside identifiers are compared with a stored id first as it
// stands, then with account_reference of it.
std::string account_reference(std::string_view text);

// `text` unchanged when it is a UUID in a standard form; else a UUID made from the first 16
// bytes of the SHA-256 of its bytes (version 8, RFC 9562 variant), 36 lower-case characters.
// The same text always gives the same UUID; the text cannot be read back from it.
std::string uuid_from_text(std::string_view text);

// True for 1 to 64 bytes, each an ASCII letter, digit or hyphen.
bool valid_short_id(std::string_view text);

}  // namespace lanternwick
