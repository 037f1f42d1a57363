// Ed25519 against the first test vector of RFC 8032 (section 7.1), and a changed message, key or
// signature never verifies.
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace lanternwick {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Ed25519, MatchesTheStandardVectorAndRefusesChanges) {
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub = ed25519_public_key(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const auto sig = ed25519_sign(seed, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                        "6bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(ed25519_verify(*pub, "", *sig));
  EXPECT_FALSE(ed25519_verify(*pub, "x", *sig));
  std::string other = *sig;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(*pub, "", other));
  EXPECT_FALSE(ed25519_verify(*ed25519_public_key(std::string(32, 'k')), "", *sig));
  EXPECT_FALSE(ed25519_verify(pub->substr(1), "", *sig));
  EXPECT_FALSE(ed25519_sign("short", ""));
}

}  // namespace
}  // namespace lanternwick
