// A sender proof holds for its key, group, command line and input, once, within five minutes;
// any other key, a changed line or input, a replay or an old proof is refused.
#include "core/remote/serve_proof.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
const std::string kSeed(32, 's');
const std::string kOtherSeed(32, 'o');
const std::string kLine = "'/opt/lw' '--json' 'accounts' 'lease' 'r1' '--hours' '24' '--sender-key' 'K'";

std::string key_of(const std::string& seed) { return base64_encode(*ed25519_public_key(seed)); }

TEST(ServeProof, HoldsOnceForWhatItSigned) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ASSERT_TRUE(proof.ok());
  auto other = make_serve_proof(kOtherSeed, key, "seats", kNow, kLine, "");  // signed by another key

  const struct {
    const char* name;
    std::string key, pool, proof, line, input;
    int64_t now;
  } refused[] = {
      {"another key's signature", key, "seats", *other, kLine, "", kNow},
      {"another sender key", key_of(kOtherSeed), "seats", *proof, kLine, "", kNow},
      {"another group", key, "default", *proof, kLine, "", kNow},
      {"another line", key, "seats", *proof, kLine + " 'x'", "", kNow},
      {"another input", key, "seats", *proof, kLine, "secret", kNow},
      {"too late", key, "seats", *proof, kLine, "", kNow + 301},
      {"too early", key, "seats", *proof, kLine, "", kNow - 301},
      {"no parts", key, "seats", "abc", kLine, "", kNow},
      {"not a key", "K", "seats", *proof, kLine, "", kNow},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(verify_serve_proof(dir.path(), c.key, c.pool, c.proof, c.line, c.input, c.now).ok()) << c.name;
  }
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", kNow + 300).ok());
  const auto replay = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", kNow + 1);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message, kServeProofRefused);

  // Nonces older than ten minutes are let go; a fresh proof still holds.
  auto later = make_serve_proof(kSeed, key, "seats", kNow + 700, kLine, "");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *later, kLine, "", kNow + 700).ok());
  EXPECT_EQ(TempDir::read(dir.path() / kServeNoncesFile).find(proof->substr(11, 32)), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
