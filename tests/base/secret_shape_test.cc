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
  const std::string hex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const Case cases[] = {
      // A key's prefix anywhere, in any letter case, inside a word too.
      {"sk-ant-api03-abc", true},
      {"the key SK-OR-v1 was refused", true},
      {"ANTHROPIC_API_KEY=sk-ant-x", true},
      {"desk-app", true},
      {"claude --pool Desk-app", true},
      {"/srv/sk-ant-api03-x/tool", true},
      {"task-runner", true},
      {"desk app", false},
      {"disk image", false},
      // Tokens: 24 characters at the least, mixed or 40 long, not an identifier.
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
      // Where a token lies changes nothing: in or beside a file's path, a URL or an option.
      {"/srv/" + hex64, true},  // a group's capability
      {"--key=/Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe", true},
      {"/opt/tool:eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", true},
      {"~/x/ghp_Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe", true},
      {"/9j4AAQSkZJRgABAQEASABIAADZx9qK2mPq7Lw3Rt8", true},
      {"/tmp/a-folder-name-well-over-forty-characters-Ab3Z/tool", true},
      {"https://host/keys/aB3" + std::string(30, 'x'), true},
      {"/home/ana/projects/lanternwick-notes/tool", false},
      // The vendors' forms, shorter than the shape rule's tokens, after a boundary.
      {"/tmp/AKIAIOSFODNN7EXAMPLE", true},
      {"/tmp/xoxb-123456789a", true},
      {"/tmp/glpat-abcdefghijklmnopqrst", true},
      {"/tmp/ghp_abcdefghijklmnopqrst", true},
      {"/tmp/gho_abcdefghijklmnopqrst/x", true},
      {"/tmp/eyJhbGci.eyJzdWIi.c2ln", true},
      {"/tmp/eyJhb.tool", false},
      {"/tmp/AKIAIOSFODNN7EXAMPL", false},  // 15 after the prefix
      {"/tmp/xoxb-12345678", false},
      {"/tmp/MAKIAIOSFODNN7EXAMPLE", false},
      {"/tmp/glpat-short", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

}  // namespace
}  // namespace lanternwick
