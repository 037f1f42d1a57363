// Which stored account Claude Code's sign-in belongs to: the account its settings name, or the
// stored account of another identity that holds the sign-in, once the provider confirmed an
// identity for its refresh token.
#include "core/external/claude_activation.h"

#include <gtest/gtest.h>

#include "core/accounts/store_accounts.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr char kSettingsA[] = R"({"oauthAccount":{"accountUuid":"uuid-a","emailAddress":"a@x"}})";
constexpr char kSettingsB[] =
    R"({"oauthAccount":{"accountUuid":"uuid-b","organizationUuid":"org-1","emailAddress":"b@x"}})";
constexpr char kSignInB[] =
    R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b","expiresAt":4102444800000}})";

ExternalIdentity identity(std::optional<std::string> account, std::optional<std::string> organization) {
  ExternalIdentity id;
  id.account_id = std::move(account);
  id.organization_id = std::move(organization);
  return id;
}

class ClaudeIdentity : public testing::StoreTest {
 protected:
  void SetUp() override { open(); }

  // A Claude account holding the sign-in of refresh token "rt-b", with `held` as its identity.
  void hold_sign_in(std::optional<ExternalIdentity> held) {
    SaveAccountRequest request;
    request.label = "B";
    request.provider = Provider::claude;
    request.kind = AccountKind::oauth;
    request.pool = "default";
    request.credential = testing::sign_in("at-b");
    request.credential.refresh_token = "rt-b";
    auto saved = save_account(*store_, request);
    ASSERT_TRUE(saved.ok()) << saved.message();
    ASSERT_TRUE(change([&](Snapshot& s) {
                  for (Account& a : s.accounts) a.external_identity = held;
                }).ok());
  }

  Result<ExternalIdentity> check(const char* settings, bool token_known) {
    auto sign_in = compose_claude_sign_in(kSignInB, settings, std::nullopt);
    EXPECT_TRUE(sign_in.ok()) << sign_in.message();
    const KnownRefreshToken known = [token_known](const std::string& token) { return token_known && token == "rt-b"; };
    return check_claude_identity(*store_, known, sign_in->identity, *sign_in);
  }
};

TEST_F(ClaudeIdentity, AnotherStoredAccountsSignInResolvesToThatAccount) {
  hold_sign_in(identity("uuid-b", "org-1"));
  auto resolved = check(kSettingsA, true);
  ASSERT_TRUE(resolved.ok()) << resolved.message();
  EXPECT_EQ(resolved->account_id, "uuid-b");
  EXPECT_EQ(resolved->organization_id, "org-1");

  // Not yet confirmed for this refresh token: undecided, not a mismatch.
  auto unconfirmed = check(kSettingsA, false);
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error().message, activation_message::kUnconfirmed);

  // The settings naming the holder confirm it outright.
  auto named = check(kSettingsB, false);
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_EQ(named->account_id, "uuid-b");
}

TEST_F(ClaudeIdentity, AHolderWithoutAnAccountIdIsAMismatch) {
  hold_sign_in(identity(std::nullopt, "org-1"));
  auto answer = check(kSettingsA, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, activation_message::kSignInMismatch);
}

}  // namespace
}  // namespace lanternwick
