#include "base/update_signature.h"

#include <gtest/gtest.h>
#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "tests/support/update_signing_key.h"

namespace lanternwick {
namespace {

using testing::UpdateSigningKey;

TEST(UpdateSignature, SignedTextNamesTheFormatVersionAndDigest) {
  EXPECT_EQ(update_signed_text("0.7.174", "ab12"), "orvane-lanternwick-update/1\n0.7.174\nab12\n");
}

TEST(UpdateSignature, OnlyTheReleasesOwnSignatureOverTheseBytesPasses) {
  UpdateSigningKey key;
  UpdateSigningKey other;
  const std::string archive = "archive bytes";
  const std::string signature = key.sign("0.7.174", archive);
  ASSERT_TRUE(verify_update_signature(key.public_base64(), "0.7.174", archive, signature).ok());
  // The key in the release's form: a minisign public key's two lines, in Base64 as a whole.
  ASSERT_EQ(key.minisign_public_base64().size(), 152u);
  ASSERT_TRUE(verify_update_signature(key.minisign_public_base64(), "0.7.174", archive, signature).ok());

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
      {"minisign key of another algorithm", key.minisign_public_base64("ED"), "0.7.174", archive, signature},
      {"minisign key line alone", base64_encode(base64_encode("Ed12345678" + std::string(32, 'k'))), "0.7.174",
       archive, signature},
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
