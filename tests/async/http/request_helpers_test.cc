#include "async/http/request_helpers.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(RequestHelpers, HeaderTextAcceptsVisibleAsciiAndTabOnly) {
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  EXPECT_FALSE(header_text(std::string_view("a\x7f", 2)));
  EXPECT_FALSE(header_text("caf\xc3\xa9"));
  EXPECT_FALSE(header_text(std::string_view("a\nb")));
  EXPECT_FALSE(header_text(std::nullopt));
}

TEST(RequestHelpers, SecretEqualityNeedsSameLengthAndEveryByte) {
  const std::string expected = "Bearer " + std::string(64, 'a');
  EXPECT_TRUE(secret_equals(expected, expected));
  std::string last_differs = expected;
  last_differs.back() = 'b';
  EXPECT_FALSE(secret_equals(last_differs, expected));
  EXPECT_FALSE(secret_equals(expected.substr(1), expected));
  EXPECT_FALSE(secret_equals(std::nullopt, expected));
}

}  // namespace
}  // namespace lanternwick
