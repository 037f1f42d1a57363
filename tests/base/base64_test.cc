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

}  // namespace
}  // namespace lanternwick
