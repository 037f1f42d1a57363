#include "base/update_signature.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <string>

#include "base/base64.h"
#include "base/digest.h"

namespace lanternwick {
namespace {

// A fresh Ed25519 key pair; signs the way the release is signed.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  ~TestKey() { EVP_PKEY_free(key_); }

  std::string public_base64() const {
    std::string raw(32, '\0');
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return base64_encode(raw);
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

TEST(UpdateSignature, SignedTextNamesTheFormatVersionAndDigest) {
  EXPECT_EQ(update_signed_text("0.7.174", "ab12"), "orvane-lanternwick-update/1\n0.7.174\nab12\n");
}

TEST(UpdateSignature, OnlyTheReleasesOwnSignatureOverTheseBytesPasses) {
  TestKey key;
  TestKey other;
  const std::string archive = "archive bytes";
  const std::string signature = key.sign("0.7.174", archive);
  ASSERT_TRUE(verify_update_signature(key.public_base64(), "0.7.174", archive, signature).ok());

  std::string changed = archive;
  changed[3] ^= 1;
  std::string bad_signature = base64_encode("x");
  struct Case {
    const char* what;
    std::string public_key, version, archive, signature;
  };
  const Case cases[] = {
      {"one byte changed", key.public_base64(), "0.7.174", changed, signature},
      {"another version", key.public_base64(), "0.7.175", archive, signature},
      {"another key", other.public_base64(), "0.7.174", archive, signature},
      {"signature of other bytes", key.public_base64(), "0.7.174", archive, key.sign("0.7.174", changed)},
      {"short signature", key.public_base64(), "0.7.174", archive, bad_signature},
      {"signature not base64", key.public_base64(), "0.7.174", archive, "***"},
      {"empty key", "", "0.7.174", archive, signature},
      {"short key", base64_encode("short"), "0.7.174", archive, signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status status = verify_update_signature(c.public_key, c.version, c.archive, c.signature);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), "signature_failed");
  }
}

}  // namespace
}  // namespace lanternwick
