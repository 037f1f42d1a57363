#include "core/records/credential.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

// Credentials are compared with EXPECT_TRUE(a == b): the type has no printer, so a failure
// never dumps a secret, not even a fake one.

Credential oauth_claude() {
  Credential c;
  c.access_token = "sk-ant-oat01-abc";
  c.refresh_token = "sk-ant-ort01-def";
  c.native_context =
      *json::read_strict(R"({"auth":{"claudeAiOauth":{"scopes":["a"],"x":1.50}},"oauth_account":null})");
  c.expires_at = 1'760'000'000;
  c.account_id = "0b9e-acc";
  return c;
}

TEST(Credential, WritesExactCompactForm) {
  Credential key;
  key.access_token = "sk-live-1";
  EXPECT_EQ(credential_json(key),
            R"({"access_token":"sk-live-1","refresh_token":null,"expires_at":null,"account_id":null})");

  Credential codex;
  codex.access_token = "a.b.c";
  codex.refresh_token = "r";
  codex.id_token = "i.d";
  codex.expires_at = -5;
  codex.account_id = "acct_1";
  EXPECT_EQ(credential_json(codex),
            R"({"access_token":"a.b.c","refresh_token":"r","id_token":"i.d","expires_at":-5,"account_id":"acct_1"})");

  EXPECT_EQ(credential_json(oauth_claude()),
            R"({"access_token":"sk-ant-oat01-abc","refresh_token":"sk-ant-ort01-def",)"
            R"("native_context":{"auth":{"claudeAiOauth":{"scopes":["a"],"x":1.5}},"oauth_account":null},)"
            R"("expires_at":1760000000,"account_id":"0b9e-acc"})");
}

TEST(Credential, ReadsBackWhatItWrites) {
  const Credential c = oauth_claude();
  auto back = read_credential_json(credential_json(c));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(*back == c);
}

TEST(Credential, ReadsLooseButValidForms) {
  struct Case {
    const char* text;
    bool refresh;
    bool native;
    bool expires;
  };
  const Case cases[] = {
      {R"({"access_token":"t"})", false, false, false},
      {R"({"account_id":null,"native_context":null,"id_token":null,"access_token":"t"})", false, false, false},
      {" {\"expires_at\":5,\"access_token\":\"t\",\"refresh_token\":\"r\"}\n\t ", true, false, true},
      // Any value may stand as native context when read; validation judges its shape.
      {R"({"access_token":"t","native_context":"odd"})", false, true, false},
      {R"(["t","r",null,{"auth":{},"oauth_account":{}},-0,null])", true, true, true},
  };
  for (const Case& c : cases) {
    auto read = read_credential_json(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.message();
    EXPECT_EQ(read->access_token, "t");
    EXPECT_EQ(read->refresh_token.has_value(), c.refresh) << c.text;
    EXPECT_EQ(read->native_context.has_value(), c.native) << c.text;
    EXPECT_EQ(read->expires_at.has_value(), c.expires) << c.text;
  }
}

TEST(Credential, RefusesMalformedRecords) {
  const char* cases[] = {
      R"({})",
      R"({"access_token":null})",
      R"({"refresh_token":"r"})",
      R"({"access_token":"t","scope":"x"})",
      R"({"access_token":"t","access_token":"u"})",
      R"({"access_token":"t","refresh_token":null,"refresh_token":null})",
      R"({"access_token":5})",
      R"({"access_token":"t","refresh_token":1})",
      R"({"access_token":"t","account_id":true})",
      R"({"access_token":"t","expires_at":1.0})",
      R"({"access_token":"t","expires_at":"5"})",
      R"({"access_token":"t","expires_at":9223372036854775808})",
      R"(["t",null,null,null,null])",
      R"(["t",null,null,null,null,null,null])",
      R"([null,null,null,null,null,null])",
      R"("t")",
      R"({"access_token":"t"} x)",
      "\xEF\xBB\xBF{\"access_token\":\"t\"}",
  };
  for (const char* text : cases) {
    auto read = read_credential_json(text);
    EXPECT_FALSE(read.ok()) << "accepted: " << text;
  }
}

TEST(Credential, ReadErrorsNeverQuoteTheInput) {
  auto read = read_credential_json(R"({"access_token":"secret-value","secret-key":"secret-value"})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message().find("secret"), std::string::npos) << read.message();
}

TEST(CredentialValidation, AcceptsEachKindInItsShape) {
  Credential key;
  key.access_token = "sk-ant-api03-xyz";
  EXPECT_TRUE(validate_credential(key, "claude", "api_key").ok());
  EXPECT_TRUE(validate_credential(key, "claude", "setup_token").ok());
  EXPECT_TRUE(validate_credential(key, "codex", "api_key").ok());
  EXPECT_TRUE(validate_credential(oauth_claude(), "claude", "oauth").ok());

  Credential codex;
  codex.access_token = "a";
  codex.id_token = "b";
  codex.refresh_token = "c";
  codex.expires_at = kMaxExpiresAt;
  codex.account_id = std::string(256, 'x');
  EXPECT_TRUE(validate_credential(codex, "codex", "oauth").ok());
}

TEST(CredentialValidation, RefusesEachFault) {
  struct Case {
    const char* what;
    void (*change)(Credential&);
    const char* provider;
    const char* kind;
    const char* message;
  };
  const char* invalid = "Credential format is invalid";
  const Case cases[] = {
      {"codex setup token", [](Credential& c) { c = Credential{}; c.access_token = "t"; }, "codex", "setup_token",
       "Codex does not support setup tokens"},
      {"empty access token", [](Credential& c) { c.access_token.clear(); }, "claude", "oauth", invalid},
      {"access token with a line feed", [](Credential& c) { c.access_token += "\n"; }, "claude", "oauth", invalid},
      {"access token with a space", [](Credential& c) { c.access_token = "a b"; }, "claude", "oauth", invalid},
      {"access token outside ASCII", [](Credential& c) { c.access_token = "\xC3\xA9"; }, "claude", "oauth", invalid},
      {"access token too long", [](Credential& c) { c.access_token = std::string(kMaxTokenBytes + 1, 'a'); },
       "claude", "oauth", invalid},
      {"refresh token with DEL", [](Credential& c) { c.refresh_token = "r\x7f"; }, "claude", "oauth", invalid},
      {"id token for claude", [](Credential& c) { c.id_token = "i"; }, "claude", "oauth", invalid},
      {"native context for codex", [](Credential& c) {}, "codex", "oauth", invalid},
      {"native context with a third member",
       [](Credential& c) { c.native_context->members().push_back({"extra", json::Value()}); }, "claude", "oauth",
       invalid},
      {"native context whose account is text",
       [](Credential& c) {
         c.native_context = *json::read_strict(R"({"auth":{},"oauth_account":"x"})");
       },
       "claude", "oauth", invalid},
      {"native context whose auth is missing",
       [](Credential& c) { c.native_context = *json::read_strict(R"({"oauth":{},"oauth_account":{}})"); }, "claude",
       "oauth", invalid},
      {"account id with a slash", [](Credential& c) { c.account_id = "a/b"; }, "claude", "oauth", invalid},
      {"account id too long", [](Credential& c) { c.account_id = std::string(257, 'a'); }, "claude", "oauth",
       invalid},
      {"empty account id", [](Credential& c) { c.account_id = ""; }, "claude", "oauth", invalid},
      {"expiry zero", [](Credential& c) { c.expires_at = 0; }, "claude", "oauth", invalid},
      {"expiry negative", [](Credential& c) { c.expires_at = -5; }, "claude", "oauth", invalid},
      {"expiry after 9999", [](Credential& c) { c.expires_at = kMaxExpiresAt + 1; }, "claude", "oauth", invalid},
      {"refresh token on an API key",
       [](Credential& c) { c = Credential{}; c.access_token = "t"; c.refresh_token = "r"; }, "claude", "api_key",
       invalid},
      {"expiry on a setup token", [](Credential& c) { c = Credential{}; c.access_token = "t"; c.expires_at = 9; },
       "claude", "setup_token", invalid},
      {"form over 64 KiB",
       [](Credential& c) {
         c.native_context = json::Value::object(
             {{"auth", json::Value::object({{"k", json::Value::string(std::string(65536, 'x'))}})},
              {"oauth_account", json::Value()}});
       },
       "claude", "oauth", invalid},
  };
  for (const Case& c : cases) {
    Credential credential = oauth_claude();
    c.change(credential);
    auto status = validate_credential(credential, c.provider, c.kind);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.message(), c.message) << c.what;
  }
}

TEST(CredentialValidation, NativeContextShape) {
  EXPECT_TRUE(is_native_context(*json::read_strict(R"({"oauth_account":{"a":1},"auth":{}})")));
  EXPECT_FALSE(is_native_context(*json::read_strict(R"({"auth":{}})")));
  EXPECT_FALSE(is_native_context(*json::read_strict(R"({"auth":{},"auth":{}})")));
  EXPECT_FALSE(is_native_context(*json::read_strict(R"([{},null])")));
  EXPECT_TRUE(is_valid_account_id("user@example.com:org_1-A.b"));
}

}  // namespace
}  // namespace lanternwick
