#include "base/base64.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(Base64, WritesRfc4648VectorsAndReadsThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_strict(text), bytes) << text;
  }
}

TEST(Base64, RefusesEveryOtherForm) {
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v====", "Z===", "Zg==Zg==", "Zm8=Zm8=",
                           "__4A", "--4A", "Zh==", "Zm9=", "Zm9v=", "=Zm9"}) {
    EXPECT_EQ(base64_decode_strict(text), std::nullopt) << text;
  }
}


TEST(Base64Url, ReadsUnpaddedUrlSafeDigitsOnly) {
  EXPECT_EQ(base64url_decode("eyJhIjoxfQ"), std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(base64url_decode("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(base64url_decode(""), std::optional<std::string>(""));
  for (const char* text : {"eyJhIjoxfQ==", "+/8", "ab cd", "abcde", "-_9"}) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace lanternwick
