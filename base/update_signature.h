// The signature of an update of the app: Ed25519 (through OpenSSL) over the signed text
// "orvane-lanternwick-update/1\n" <version> "\n" <SHA-256 of the archive, lower-case hex> "\n",
// written in standard Base64. The public key is the 32 raw bytes of an Ed25519 key in standard
// Base64; which key counts is the caller's setting.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

// The text the release's signature covers.
std::string update_signed_text(std::string_view version, std::string_view archive_sha256_hex);

// Succeeds only when `signature_base64` is a valid signature of `archive` as version `version`
// under `public_key_base64`. Every failure (a malformed key or signature included) has the code
// "signature_failed": a bad key must never let an archive through.
Status verify_update_signature(std::string_view public_key_base64, std::string_view version,
                               std::string_view archive, std::string_view signature_base64);

}  // namespace lanternwick
