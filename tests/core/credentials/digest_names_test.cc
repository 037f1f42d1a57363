#include "core/credentials/digest_names.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

// Reference digests computed outside the program (sha256sum of the hashed text).
TEST(DigestNames, HashTheFixedTexts) {
  EXPECT_EQ(pool_digest_name("tok", "default", std::nullopt),
            "fa5b17d3783b76c83f11dbbe8fb465e6446ac87ff0d8d7cdd2910bcec526b8ec");
  EXPECT_EQ(pool_digest_name("tok", "default", std::string("s1")),
            "062794b4aa0f6eabde0936d36ee4f5cc65b0e458689858b59e1cd8196872541c");
  EXPECT_EQ(agents_digest_name("tok"), "7becebf33e9147520a4de33c5afe5d52e1754055d7247853e17eba4b853d449c");
  EXPECT_EQ(account_digest_name("tok", "acct-1"), "3c41e30bf352a42ae5f3558c8d12d02babc6fd6b4b1feb180aea20a0c8e2d5a7");

  Credential c = testing::sign_in("acc");
  EXPECT_EQ(credential_fingerprint(c), "e152c214510c0491787fafb5740a3e3c0be9e1b23e5f7e00647596e7dd5f9d81");
  c.refresh_token = "ref";
  EXPECT_EQ(credential_fingerprint(c), "eb0be4e1d1a53711b4b5d957737be48c71ebea431c74f83ddf99e132988d5c30");
}

TEST(DigestNames, EveryInputThatTakesPartChangesTheName) {
  const std::set<std::string> names = {
      pool_digest_name("tok", "default", std::nullopt),  pool_digest_name("tok", "default", std::string()),
      pool_digest_name("tok", "default", std::string("a")), pool_digest_name("tok", "_auto", std::nullopt),
      pool_digest_name("other", "default", std::nullopt), agents_digest_name("tok"),
      agents_digest_name("other"), account_digest_name("tok", "default"), account_digest_name("other", "default"),
  };
  EXPECT_EQ(names.size(), 9u);
  for (const auto& name : names) EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;

  // Only the two tokens name a credential's version.
  Credential base = testing::sign_in("acc", 1'800'000'000);
  base.refresh_token = "ref";
  Credential same = base;
  same.expires_at = 1'900'000'000;
  same.id_token = "id";
  same.account_id = "acct";
  EXPECT_EQ(credential_fingerprint(same), credential_fingerprint(base));
  Credential renewed = base;
  renewed.refresh_token = "ref2";
  EXPECT_NE(credential_fingerprint(renewed), credential_fingerprint(base));
}

}  // namespace
}  // namespace lanternwick
