#include "base/update_signature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/digest.h"

namespace lanternwick {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The 32 bytes of the Ed25519 key: given as they are, or as a minisign public key in its two-line
// text form (a comment line, then the key line: "Ed", the 8-byte key id and the 32-byte key, in
// Base64), the whole text in Base64.
std::optional<std::string> raw_update_key(std::string_view public_key_base64) {
  std::optional<std::string> decoded = base64_decode_strict(public_key_base64);
  if (!decoded) return std::nullopt;
  if (decoded->size() == 32) return decoded;
  std::string_view text = *decoded;
  const size_t comment_end = text.find('\n');
  if (comment_end == std::string_view::npos || !text.starts_with("untrusted comment: ")) return std::nullopt;
  std::string_view key_line = text.substr(comment_end + 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);
  std::optional<std::string> key = base64_decode_strict(key_line);
  if (!key || key->size() != 42 || !key->starts_with("Ed")) return std::nullopt;
  return key->substr(10);
}

}  // namespace

std::string update_signed_text(std::string_view version, std::string_view archive_sha256_hex) {
  std::string text = "orvane-lanternwick-update/1\n";
  text.append(version).append("\n").append(archive_sha256_hex).append("\n");
  return text;
}

Status verify_update_signature(std::string_view public_key_base64, std::string_view version,
                               std::string_view archive, std::string_view signature_base64) {
  const Error failed{"The downloaded update did not pass its signature check and was discarded.", "signature_failed"};
  std::optional<std::string> raw_key = raw_update_key(public_key_base64);
  std::optional<std::string> signature = base64_decode_strict(signature_base64);
  if (!raw_key || raw_key->size() != 32 || !signature || signature->size() != 64) return failed;
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key->data()), raw_key->size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return failed;
  }
  const std::string text = update_signed_text(version, sha256_hex(archive));
  int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                 signature->size(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  if (verdict != 1) return failed;
  return {};
}

}  // namespace lanternwick
