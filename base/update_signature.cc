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

}  // namespace

std::string update_signed_text(std::string_view version, std::string_view archive_sha256_hex) {
  std::string text = "orvane-lanternwick-update/1\n";
  text.append(version).append("\n").append(archive_sha256_hex).append("\n");
  return text;
}

Status verify_update_signature(std::string_view public_key_base64, std::string_view version,
                               std::string_view archive, std::string_view signature_base64) {
  const Error failed{"The downloaded update did not pass its signature check and was discarded.", "signature_failed"};
  std::optional<std::string> raw_key = base64_decode_strict(public_key_base64);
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
