// Base64 of RFC 4648 in its standard alphabet ("+/") with padding, and a strict reader of that
// one form: every group of four characters complete, "=" only as the last one or two characters,
// the unused bits of the last digit zero, and nothing else (no white space, no line breaks, no
// URL-safe digits).
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

std::string base64_encode(std::string_view bytes);

// The bytes, or none when `text` is not exactly the form `base64_encode` writes.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The bytes of unpadded URL-safe Base64 ("-_", as in a JWT's segments), or none when a digit is
// outside that alphabet, the length cannot end a group, or the last digit's unused bits are set.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace lanternwick
