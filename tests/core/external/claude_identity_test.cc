// Which stored account Claude Code's sign-in belongs to: the identity the provider confirmed for
// its refresh token first, then the stored account that holds it; the account its settings name,
// or a stored account of the other identity.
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

  // `learned`: the identity confirmed for the sign-in's refresh token, if any.
  Result<ExternalIdentity> check(const char* settings, std::optional<ExternalIdentity> learned,
                                 const char* sign_in_text = kSignInB) {
    auto sign_in = compose_claude_sign_in(sign_in_text, settings, std::nullopt);
    EXPECT_TRUE(sign_in.ok()) << sign_in.message();
    const KnownIdentity known = [learned](const std::string& token) -> std::optional<ExternalIdentity> {
      return token.empty() ? std::nullopt : learned;
    };
    return check_claude_identity(*store_, known, sign_in->identity, *sign_in);
  }
};

TEST_F(ClaudeIdentity, AnotherStoredAccountsSignInResolvesToThatAccount) {
  hold_sign_in(identity("uuid-b", "org-1"));
  auto resolved = check(kSettingsA, identity("uuid-b", std::nullopt));
  ASSERT_TRUE(resolved.ok()) << resolved.message();
  EXPECT_EQ(resolved->account_id, "uuid-b");
  EXPECT_EQ(resolved->organization_id, "org-1");

  // Not yet confirmed for this refresh token: undecided, not a mismatch.
  auto unconfirmed = check(kSettingsA, std::nullopt);
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error().message, activation_message::kUnconfirmed);

  // The settings naming the holder confirm it outright.
  auto named = check(kSettingsB, std::nullopt);
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_EQ(named->account_id, "uuid-b");
}

TEST_F(ClaudeIdentity, AConfirmedIdentityWithoutAnAccountIdIsAMismatch) {
  hold_sign_in(identity(std::nullopt, "org-1"));
  auto answer = check(kSettingsA, identity(std::nullopt, "org-1"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, activation_message::kSignInMismatch);
}

// A sign-in no stored account holds, as after Claude Code renewed it by itself: only the identity
// confirmed for its refresh token tells whose it is.
TEST_F(ClaudeIdentity, ASignInNoStoredAccountHoldsIsTakenFromTheConfirmedIdentity) {
  hold_sign_in(identity("uuid-b", "org-1"));
  constexpr char kRenewed[] =
      R"({"claudeAiOauth":{"accessToken":"at-c","refreshToken":"rt-c","expiresAt":4102444800000}})";
  constexpr char kWithoutRefresh[] = R"({"claudeAiOauth":{"accessToken":"at-c","expiresAt":4102444800000}})";
  const struct {
    const char* name;
    const char* settings;
    const char* sign_in;
    std::optional<ExternalIdentity> learned;
    std::string answer;  // the resolved account id, or the error
  } cases[] = {
      {"held by none, nothing confirmed", kSettingsA, kRenewed, std::nullopt, activation_message::kSignInMismatch},
      {"held by none, confirmed for a stored account", kSettingsA, kRenewed, identity("uuid-b", "org-1"), "uuid-b"},
      {"no refresh token", kSettingsA, kWithoutRefresh, identity("uuid-a", std::nullopt),
       activation_message::kUnconfirmed},
      {"confirmed as the settings name it", kSettingsA, kSignInB, identity("uuid-a", std::nullopt), "uuid-a"},
      {"confirmed before the holder", kSettingsB, kSignInB, identity("uuid-a", std::nullopt),
       activation_message::kSignInMismatch},
      {"held under other settings", kSettingsA, kSignInB, std::nullopt, activation_message::kUnconfirmed},
  };
  for (const auto& c : cases) {
    auto answer = check(c.settings, c.learned, c.sign_in);
    EXPECT_EQ(answer.ok() ? answer->account_id.value_or("") : answer.error().message, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace lanternwick
