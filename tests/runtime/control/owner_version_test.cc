#include "runtime/control/owner_version.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(OwnerVersion, MismatchVerdictsAgainstThisBuild) {
  using namespace version_message;
  const struct {
    std::optional<std::string> owner;
    const char* expected;
  } cases[] = {
      {std::nullopt, kOwnerEarlier},
      {"0.7.172", kOwnerEarlier},
      {"0.6.999", kOwnerEarlier},
      {"0.7.174", kClientEarlier},
      {"0.8.0", kClientEarlier},
      {"1.0.0", kClientEarlier},
      {"0.8.0-beta.2", kClientEarlier},
      {"0.10.0", kClientEarlier},
      {"0.7.173", kNoVerdict},
      {"0.7.173+build.5", kNoVerdict},
      {"0.7", kNoVerdict},
      {"0.7.173.1", kNoVerdict},
      {"v0.7.173", kNoVerdict},
      {"0.7.x", kNoVerdict},
      {"", kNoVerdict},
      {"0..173", kNoVerdict},
      {"0.7.18446744073709551616", kNoVerdict},
  };
  for (const auto& c : cases) {
    const Error verdict = version_mismatch_message(c.owner, "0.7.173");
    EXPECT_EQ(verdict.message, c.expected) << (c.owner ? *c.owner : "none");
    // Only an earlier owner is told apart: its caller retries in a form the owner knows.
    EXPECT_EQ(verdict.code, c.expected == std::string_view(kOwnerEarlier) ? kOwnerEarlierCode : "")
        << (c.owner ? *c.owner : "none");
  }
}

TEST(OwnerVersion, TripleFitsSixtyFourBits) {
  auto max = parse_version_triple("1.2.18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ((*max)[2], UINT64_MAX);
  EXPECT_FALSE(parse_version_triple("-1.2.3").has_value());
}

}  // namespace
}  // namespace lanternwick
