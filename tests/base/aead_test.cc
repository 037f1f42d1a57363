#include "base/aead.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace lanternwick {
namespace {

std::string hex(const std::optional<std::string>& bytes) {
  if (!bytes) return "none";
  return hex_lower(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

AeadKey key_of(uint8_t fill) {
  std::array<uint8_t, kAeadKeyBytes> bytes;
  bytes.fill(fill);
  return AeadKey(bytes);
}

const std::string kNonce(12, '\0');

// NIST's published AES-256 GCM vectors with a zero key and nonce (its test cases 13 and 14).
TEST(Aead, SealsTheKnownAnswerVectors) {
  EXPECT_EQ(hex(aead_seal(key_of(0), kNonce, "", "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hex(aead_seal(key_of(0), kNonce, "", std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Aead, OpensOnlyWhatWasSealedUnderTheSameKeyNonceAndData) {
  const std::string nonce = "0123456789ab";
  auto sealed = aead_seal(key_of(7), nonce, "header", "the payload");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 11 + kAeadTagBytes);
  EXPECT_EQ(aead_open(key_of(7), nonce, "header", *sealed), "the payload");

  std::string flipped_body = *sealed, flipped_tag = *sealed;
  flipped_body[0] ^= 1;
  flipped_tag.back() ^= 1;
  EXPECT_EQ(aead_open(key_of(7), nonce, "header", flipped_body), std::nullopt);
  EXPECT_EQ(aead_open(key_of(7), nonce, "header", flipped_tag), std::nullopt);
  EXPECT_EQ(aead_open(key_of(7), nonce, "headers", *sealed), std::nullopt);
  EXPECT_EQ(aead_open(key_of(8), nonce, "header", *sealed), std::nullopt);
  EXPECT_EQ(aead_open(key_of(7), "0123456789ac", "header", *sealed), std::nullopt);
  EXPECT_EQ(aead_open(key_of(7), nonce, "header", sealed->substr(0, 15)), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
