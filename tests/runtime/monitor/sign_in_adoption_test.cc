// Keeping Claude Code's own sign-in after a renewal for a launch: a real store, Claude Code's
// current sign-in given by a stand-in reader, and the identity learned for its refresh token.
#include "runtime/monitor/sign_in_adoption.h"

#include <gtest/gtest.h>

#include "core/accounts/account_credentials.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;
const ExternalIdentity kPerson{"acct-1", std::nullopt, "a@example.com"};

class SignInAdoption : public testing::StoreTest {
 protected:
  void SetUp() override {
    clock_.set_unix_secs(kNow);
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
      Account a = testing::account(1);
      a.external_identity = kPerson;
      s.accounts = {a};
    }).ok());
    ASSERT_TRUE(vault_->write_secret(testing::id(1), testing::oauth("stored", "r-stored", kNow + 3600)).ok());
  }
  // Claude Code holds `held`, belonging to `identity`; with `learned`, its refresh token is known
  // to be that identity's.
  void adopt(const Credential& held, const ExternalIdentity& identity, bool learned = true) {
    if (learned) context_->identity_cache.lock()->emplace(token_fingerprint(*held.refresh_token), identity);
    RenewalServices s;
    s.store = store_;
    s.context = context_;
    s.clock = &clock_;
    s.own.read_current_sign_in = [held, identity](Provider) -> SignInReading {
      ExternalSignIn own;
      own.credential = held;
      own.identity = identity;
      return own;
    };
    adopt_external_sign_in(s, testing::id(1));
  }
  std::string stored_token() { return read_account_credential(*store_, testing::id(1))->access_token; }

  std::shared_ptr<RenewalContext> context_ =
      std::make_shared<RenewalContext>(std::make_shared<SeenCredentials>(), [](const std::string&) {
        return std::optional<std::string>();
      });
};

TEST_F(SignInAdoption, ANewerSignInOfTheSameIdentityIsKept) {
  adopt(testing::oauth("renewed", "r-renewed", kNow + 7200), kPerson);
  EXPECT_EQ(stored_token(), "renewed");
  EXPECT_EQ(current().accounts.size(), 1u);
  EXPECT_EQ(current().accounts[0].label, testing::account(1).label);
}

// Another account of the same identity in the group is no reason to leave this one stale.
TEST_F(SignInAdoption, OnlyTheRenewedAccountTakesTheSignInWhenATwinSharesItsIdentity) {
  ASSERT_TRUE(change([](Snapshot& s) {
    Account twin = testing::account(2);
    twin.external_identity = kPerson;
    s.accounts.push_back(twin);
  }).ok());
  ASSERT_TRUE(vault_->write_secret(testing::id(2), testing::oauth("twin", "r-twin", kNow + 3600)).ok());
  adopt(testing::oauth("renewed", "r-renewed", kNow + 7200), kPerson);
  EXPECT_EQ(stored_token(), "renewed");
  EXPECT_EQ(read_account_credential(*store_, testing::id(2))->access_token, "twin");
  EXPECT_EQ(current().accounts.size(), 2u);
}

// A stored sign-in without an expiry cannot be shown to be the newer one, so Claude Code's is
// saved, even when it is the same sign-in.
TEST_F(SignInAdoption, ASignInOverOneWithoutAnExpiryIsSavedEvenWhenTheSame) {
  Credential same = testing::oauth("held", "r-held", kNow);
  same.expires_at.reset();
  ASSERT_TRUE(vault_->write_secret(testing::id(1), same).ok());
  const size_t before = current().events.size();
  adopt(same, kPerson);
  ASSERT_EQ(current().events.size(), before + 1);
  EXPECT_EQ(current().events.back().action, "account_updated");
  EXPECT_EQ(current().events.back().account_id, testing::id(1));
}

TEST_F(SignInAdoption, AnotherIdentityOrAnOlderSignInIsLeft) {
  const struct {
    const char* what;
    Credential held;
    ExternalIdentity identity;
    bool learned = true;
  } cases[] = {
      {"another email", testing::oauth("other", "r-other", kNow + 7200), {"acct-1", std::nullopt, "b@example.com"}},
      {"an organization the account lacks", testing::oauth("org", "r-org", kNow + 7200), {"acct-1", "org-1", "a@example.com"}},
      {"a sign-in that ends sooner", testing::oauth("spent", "r-spent", kNow + 1800), kPerson},
      {"a sign-in not confirmed", testing::oauth("unknown", "r-unknown", kNow + 7200), kPerson, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    adopt(c.held, c.identity, c.learned);
    EXPECT_EQ(stored_token(), "stored");
  }
}

}  // namespace
}  // namespace lanternwick
