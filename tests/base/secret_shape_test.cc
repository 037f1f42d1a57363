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
      // A key's prefix starts the text or follows anything but a letter or a digit ...
      {"sk-ant-api03-abc", true},
      {"sk-proj-abc", true},
      {"the key SK-OR-v1 was refused", true},
      {"ANTHROPIC_API_KEY=sk-ant-x", true},
      {"key \"sk-or-x\"", true},
      {"key 'sk-x'", true},
      {"(sk-proj-x)", true},
      {"key:sk-x", true},
      {"team-sk-x", true},
      {"API_KEY_sk-x", true},
      // ... and inside a word it is only letters.
      {"desk-app", false},
      {"Desk-app", false},
      {"claude --pool desk-app", false},
      {"task-runner", false},
      {"DISK-IMAGE", false},
      {"4sk-x", false},
      // A whole key glued to a word is still caught by its length.
      {"desksk-ant-api03-Xq7pL2mN9vB4cR8tY1wZ6sD3fG5hJ0kE", true},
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
      // A folder's name inside a file's path is not a secret, however long ...
      {"/tmp/a-folder-name-well-over-forty-characters-Ab3Z/tool --data-dir '/tmp/MyTeamToolsRewrite2026x1/data'", false},
      {"~/Projects/" + std::string(40, 'a') + "/x", false},
      {"claude --dir=/srv/aB3" + std::string(40, 'x'), false},
      {"(/srv/aB3" + std::string(40, 'x') + ")", false},
      // ... but a key's prefix there is one, and a token after a path, in a URL or beside a path is.
      {"/srv/sk-ant-api03-x/tool", true},
      {"/srv/tool aB3" + std::string(30, 'x'), true},
      {"https://host/keys/aB3" + std::string(30, 'x'), true},
      {"//host/aB3" + std::string(30, 'x'), true},
      {"key=aB3" + std::string(30, 'x') + "/srv", true},
      {"--key=//aB3" + std::string(30, 'x'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

}  // namespace
}  // namespace lanternwick
