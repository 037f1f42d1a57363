#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace lanternwick {
namespace {

// The reference key 00 01 .. 0f and messages 00 01 .. (n-1) of the SipHash paper's vectors.
constexpr uint64_t kK0 = 0x0706050403020100ULL;
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_bytes(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash24) {
  EXPECT_EQ(siphash("", kK0, kK1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(counting_bytes(15), kK0, kK1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, TheDefaultRoundsDifferAndEveryByteCounts) {
  const std::string text = counting_bytes(15);
  EXPECT_NE(siphash(text, 0, 0), siphash(text, 0, 0, 2, 4));
  EXPECT_NE(siphash(text, 0, 0), siphash(text.substr(0, 14), 0, 0));
  EXPECT_NE(siphash("base\xff" "key\xff", 0, 0), siphash("base\xff" "kez\xff", 0, 0));
}

}  // namespace
}  // namespace lanternwick
