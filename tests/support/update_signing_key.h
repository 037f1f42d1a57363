// A fresh Ed25519 key pair for tests of updates of the app: it signs a release the way the maker
// does, and gives its public key in the form the update check takes.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "base/update_signature.h"

namespace lanternwick::testing {

// A fresh Ed25519 key pair; signs the way the release is signed.
class UpdateSigningKey {
 public:
  UpdateSigningKey(const UpdateSigningKey&) = delete;
  UpdateSigningKey& operator=(const UpdateSigningKey&) = delete;
  UpdateSigningKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~UpdateSigningKey() { EVP_PKEY_free(key_); }

  std::string public_base64() const {
    std::string raw(32, '\0');
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64_encode(raw);
  }

  // The same key as a minisign public key's two-line text, in Base64 as a whole; `algorithm` is
  // the key line's first two bytes, "Ed" for a proper key.
  std::string minisign_public_base64(const std::string& algorithm = "Ed") const {
    std::string raw(32, '\0');
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    const std::string key_id = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    const std::string text = "untrusted comment: minisign public key EFCDAB8967452301\n" +
                             base64_encode(algorithm + key_id + raw) + "\n";
    return base64_encode(text);
  }

  std::string sign(const std::string& version, const std::string& archive) const {
    const std::string text = update_signed_text(version, sha256_hex(archive));
    std::string signature(64, '\0');
    size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(context);
    return base64_encode(signature);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace lanternwick::testing
