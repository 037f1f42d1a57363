#include "base/secret_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

TEST(LooksLikeSecret, TellsKeysAndTokensFromPlainWords) {
  struct Case {
    std::string text;
    bool secret;
  };
  const Case cases[] = {
      {"sk-ant-api03-abc", true},
      {"the key SK-OR-v1 was refused", true},
      {"desk-top", true},  // the prefix inside a longer word
      {"slot is locked", false},
      {std::string(24, 'a'), false},
      {"aB3" + std::string(21, 'x'), true},
      {std::string(40, 'a'), true},
      {std::string(39, 'a'), false},
      {"aB3" + std::string(20, 'x'), false},  // 23 characters
      {"ANTHROPIC_API_KEY_FOR_TEAM_A_PRODUCTION_STAGE", false},
      {"ANTHROPICANTHROPICX_" + std::string(20, 'K'), true},  // a 17-character word, 40 long
      {"ANTHROPICANTHROPICX_KEY_OF_TEAM", false},              // same word, shorter than 40
      {"team-a-production-credentials-for-agents", false},
      {"token: Zx9=" + std::string(30, 'q'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

}  // namespace
}  // namespace lanternwick
