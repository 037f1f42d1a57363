#include "runtime/monitor/claude_document.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

constexpr char kDocument[] =
    R"({"claudeAiOauth":{"accessToken":"a1","refreshToken":"r1","expiresAt":5,"scopes":["user:inference"],)"
    R"("subscriptionType":"max"},"mcpOAuth":{"srv":{"accessToken":"m"}}})";

Credential renewed(std::optional<int64_t> expires_at) {
  Credential c;
  c.access_token = "a2";
  c.refresh_token = "r2";
  c.expires_at = expires_at;
  return c;
}

TEST(ClaudeDocument, TokensNeedAnAccessTokenAndHoldOnlyWithBoth) {
  auto tokens = document_tokens(R"({"claudeAiOauth":{"accessToken":"a1"}})");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "a1");
  EXPECT_FALSE(tokens->refresh_token);
  EXPECT_FALSE(document_holds_tokens(tokens, "a1", "r1")) << "a document without refresh token is not rewritten";
  EXPECT_TRUE(document_holds_tokens(document_tokens(kDocument), "a1", "r1"));
  EXPECT_FALSE(document_holds_tokens(document_tokens(kDocument), "a1", "r0"));
  EXPECT_FALSE(document_tokens(R"({"claudeAiOauth":{"accessToken":1}})"));
  for (const char* bad : {"not json", R"({"claudeAiOauth":"text"})", "[]"}) {
    EXPECT_FALSE(document_tokens(bad)) << bad;
    EXPECT_FALSE(rewrite_claude_document(bad, renewed(1))) << bad;
  }
}

TEST(ClaudeDocument, ARewritePutsTheRenewedCredentialInAndKeepsTheRest) {
  struct Case {
    std::optional<int64_t> expires_at;
    const char* expected;
  };
  const Case cases[] = {
      {1'700'000'000,
       R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","expiresAt":1700000000000,)"
       R"("scopes":["user:inference"],"subscriptionType":"max"},"mcpOAuth":{"srv":{"accessToken":"m"}}})"},
      {std::nullopt,
       R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","scopes":["user:inference"],)"
       R"("subscriptionType":"max"},"mcpOAuth":{"srv":{"accessToken":"m"}}})"},
      {std::numeric_limits<int64_t>::max(),
       R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","expiresAt":9223372036854775807,)"
       R"("scopes":["user:inference"],"subscriptionType":"max"},"mcpOAuth":{"srv":{"accessToken":"m"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_claude_document(kDocument, renewed(c.expires_at)), c.expected);
  }

  // Scopes come from the native context only when it has them; no refresh token keeps the old one.
  Credential scoped = renewed(std::nullopt);
  scoped.refresh_token.reset();
  scoped.native_context = *json::read_strict(R"({"auth":{"claudeAiOauth":{"scopes":"all"}}})");
  EXPECT_EQ(rewrite_claude_document(kDocument, scoped),
            R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r1","scopes":"all","subscriptionType":"max"},)"
            R"("mcpOAuth":{"srv":{"accessToken":"m"}}})");
  scoped.native_context = *json::read_strict(R"({"auth":{}})");
  EXPECT_NE(rewrite_claude_document(kDocument, scoped)->find(R"("scopes":["user:inference"])"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
