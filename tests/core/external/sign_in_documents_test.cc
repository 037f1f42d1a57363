#include "core/external/sign_in_documents.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::read_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(ClaudeDocuments, SettingsIdentity) {
  struct Case {
    const char* settings;
    std::optional<ExternalIdentity> identity;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {R"({"oauthAccount":{"accountUuid":"u","organizationUuid":"o","emailAddress":"e@x"}})",
       ExternalIdentity{"u", "o", "e@x"}, ""},
      {R"({"oauthAccount":null})", std::nullopt, sign_in_message::kIdentityMissing},
      {R"({"oauthAccount":{"accountUuid":7}})", std::nullopt, sign_in_message::kIdentityInvalid},
      {R"({"oauthAccount":{"accountUuid":"","emailAddress":"e@x"}})", ExternalIdentity{std::nullopt, std::nullopt, "e@x"}, ""},
      {R"({"oauthAccount":{"organizationUuid":"o"}})", std::nullopt, sign_in_message::kIdentityMissing},
      {R"({"oauthAccount":{"accountUuid":"a\u0085b"}})", std::nullopt, sign_in_message::kIdentityInvalid},
      {"[]", std::nullopt, sign_in_message::kIdentityMissing},
  };
  for (const Case& c : cases) {
    Result<ExternalIdentity> got = settings_identity(parse(c.settings));
    if (c.identity) {
      ASSERT_TRUE(got.ok()) << c.settings << ": " << got.message();
      EXPECT_EQ(*got, *c.identity) << c.settings;
    } else {
      ASSERT_FALSE(got.ok()) << c.settings;
      EXPECT_EQ(got.message(), c.failure) << c.settings;
    }
  }
}

TEST(ClaudeDocuments, ComposedSignInLeavesMachineBoundSecretsOut) {
  Result<ExternalSignIn> composed = compose_claude_sign_in(
      R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt","expiresAt":4102444800000},"mcpOAuth":{"s":1},"pluginSecrets":{},"other":2})",
      R"({"oauthAccount":{"accountUuid":"u","emailAddress":"e@x"}})", std::nullopt);
  ASSERT_TRUE(composed.ok()) << composed.message();
  EXPECT_EQ(composed->label, "e@x");
  EXPECT_EQ(composed->credential.expires_at, 4102444800);
  const std::string native = json::write_value(*composed->credential.native_context);
  EXPECT_EQ(native.find("mcpOAuth"), std::string::npos);
  EXPECT_EQ(native.find("pluginSecrets"), std::string::npos);
  EXPECT_NE(native.find(R"("other":2)"), std::string::npos);
  EXPECT_FALSE(compose_claude_sign_in("not json", R"({"oauthAccount":{"accountUuid":"u"}})", std::nullopt).ok());
}

TEST(ClaudeDocuments, NoSignInWhenOnlyMachineBoundEntriesOrNoAccessToken) {
  for (const char* none : {"{}", R"({"mcpOAuth":{},"pluginSecrets":{}})", R"({"claudeAiOauth":{"accessToken":""}})",
                           R"({"claudeAiOauth":[]})"}) {
    EXPECT_TRUE(holds_no_claude_sign_in(none)) << none;
  }
  for (const char* some : {"not json", R"({"claudeAiOauth":{"accessToken":"t"}})", R"({"other":1})"}) {
    EXPECT_FALSE(holds_no_claude_sign_in(some)) << some;
  }
}

TEST(ClaudeDocuments, MergeKeepsEveryOtherKeyAndWritesSortedIndentedJson) {
  Result<std::string> merged = merge_claude_settings(
      R"({"zeta":1,"oauthAccount":{"accountUuid":"old"},"primaryApiKey":"k","alpha":[true]})",
      parse(R"({"oauthAccount":{"accountUuid":"new"}})"));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, "{\n  \"alpha\": [\n    true\n  ],\n  \"oauthAccount\": {\n    \"accountUuid\": \"new\"\n  },\n"
                     "  \"zeta\": 1\n}");
  EXPECT_FALSE(merge_claude_settings("[]", parse("{}")).ok());
}

TEST(ClaudeDocuments, AccountDigestFollowsOnlyTheAccount) {
  auto first = settings_account_digest(R"({"oauthAccount":{"b":1,"a":2},"theme":"dark"})");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, settings_account_digest(R"({"theme":"light","oauthAccount":{"a":2,"b":1}})"));
  EXPECT_NE(first, settings_account_digest(R"({"oauthAccount":{"a":3,"b":1}})"));
  EXPECT_FALSE(settings_account_digest(R"({"theme":"x"})").has_value());
}

}  // namespace
}  // namespace lanternwick
