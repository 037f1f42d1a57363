#include <gtest/gtest.h>

#include "base/digest.h"

namespace lanternwick {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole(20'000, 'x');
  Sha256Stream pieces;
  for (size_t at = 0; at < whole.size(); at += 8192) pieces.update(std::string_view(whole).substr(at, 8192));
  EXPECT_EQ(pieces.finish_hex(), sha256_hex(whole));
  Sha256Stream empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lanternwick
