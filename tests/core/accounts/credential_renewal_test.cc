#include "core/accounts/credential_renewal.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

Credential oauth_sign_in(std::string access, std::optional<std::string> refresh, int64_t expires = 1'800'000'000) {
  Credential c = sign_in(std::move(access), expires);
  c.refresh_token = std::move(refresh);
  return c;
}

// Fails the writes of one item only.
class OneItemFails : public SwitchableStorage {
 public:
  Status write_secret(const std::string& item, const Credential& credential) override {
    if (item == failing) return Error{"Credential storage unavailable"};
    return SwitchableStorage::write_secret(item, credential);
  }
  std::string failing;
};

class CredentialRenewal : public StoreTest {
 protected:
  void SetUp() override {
    vault_ = failing_;
    open();
  }

  // An OAuth account with its stored sign-in and the provider account `who`.
  void put(int n, const Credential& credential, std::optional<std::string> who, Provider provider = Provider::claude,
           std::optional<std::string> organization = std::nullopt) {
    ASSERT_TRUE(change([&](Snapshot& s) {
                  Account a = account(n, "default", provider);
                  a.external_identity = ExternalIdentity{who, organization, std::nullopt};
                  s.accounts.push_back(a);
                }).ok());
    ASSERT_TRUE(vault_->write_secret(id(n), credential).ok());
  }
  Credential stored(int n) { return vault_->read_secret(id(n)).value(); }
  const Account& record(int n) {
    snapshot_ = current();
    for (const Account& a : snapshot_.accounts) {
      if (a.id == id(n)) return a;
    }
    ADD_FAILURE() << "no account " << n;
    return snapshot_.accounts.front();
  }

  std::shared_ptr<OneItemFails> failing_ = std::make_shared<OneItemFails>();
  Snapshot snapshot_;
};

TEST_F(CredentialRenewal, ARenewalReachesEveryHolderOfTheOldRefreshToken) {
  put(1, oauth_sign_in("a1", "r1"), "acct-1");
  put(2, oauth_sign_in("a2", "r1"), "acct-1");
  put(3, oauth_sign_in("a3", "r3"), "acct-1");
  put(4, oauth_sign_in("a4", "r1"), "acct-1", Provider::codex);
  const uint64_t before = store_->change_counter();

  auto updated = update_account_credential(*store_, Provider::claude, "r1", oauth_sign_in("new", "r2"));
  ASSERT_TRUE(updated.ok()) << updated.message();
  EXPECT_EQ(*updated, (std::vector<std::string>{id(1), id(2)}));
  EXPECT_EQ(stored(1), oauth_sign_in("new", "r2"));
  EXPECT_EQ(stored(2), oauth_sign_in("new", "r2"));
  EXPECT_EQ(stored(3).access_token, "a3");
  EXPECT_EQ(stored(4).access_token, "a4");
  EXPECT_EQ(store_->change_counter(), before + 1);

  // Nobody holds "r1" any longer.
  EXPECT_EQ(update_account_credential(*store_, Provider::claude, "r1", oauth_sign_in("x", "y")).message(),
            "Credential changed during refresh");
}

TEST_F(CredentialRenewal, AnotherProviderAccountIsSkippedOrRefused) {
  put(1, oauth_sign_in("a1", "r1"), "acct-1");
  put(2, oauth_sign_in("a2", "r1"), "acct-2");
  auto result = propagate_renewed_credential(*store_, Provider::claude, "r1", oauth_sign_in("new", "r2"),
                                             std::string("acct-1"));
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->updated, std::vector<std::string>{id(1)});
  EXPECT_EQ(result->skipped, std::vector<std::string>{id(2)});
  EXPECT_EQ(stored(2).access_token, "a2");

  // A new credential that names another provider account than a holder's identity.
  Credential other = oauth_sign_in("other", "r3");
  other.account_id = "acct-9";
  EXPECT_EQ(update_account_credential(*store_, Provider::claude, "r1", other).message(),
            "Credential identity does not match account identity");
  EXPECT_EQ(stored(2).access_token, "a2");
  // A failed write ends the renewal.
  failing_->failing = id(2);
  EXPECT_EQ(update_account_credential(*store_, Provider::claude, "r1", oauth_sign_in("b", "r4")).message(),
            "Credential storage unavailable");
}

TEST_F(CredentialRenewal, TheNativeProfileIsLearnedOnce) {
  put(1, oauth_sign_in("a1", "r1"), "uuid-1");
  put(2, oauth_sign_in("a2", "r2"), "uuid-2", Provider::codex);
  auto profile = [](const std::string& uuid) {
    return json::read_strict(R"({"auth":{},"oauth_account":{"accountUuid":")" + uuid + R"("}})").value();
  };
  EXPECT_EQ(learn_native_profile(*store_, id(1), profile("uuid-9")).message(),
            "Stored Claude identity differs from its native profile.");
  EXPECT_EQ(learn_native_profile(*store_, id(2), profile("uuid-2")).message(),
            "Only a Claude sign-in has a Claude Code profile.");
  EXPECT_EQ(learn_native_profile(*store_, id(7), profile("uuid-1")).message(), "Account not found");
  EXPECT_FALSE(stored(1).native_context.has_value());

  EXPECT_EQ(*learn_native_profile(*store_, id(1), profile("uuid-1")), true);
  EXPECT_EQ(*stored(1).native_context, profile("uuid-1"));
  EXPECT_EQ(*learn_native_profile(*store_, id(1), profile("uuid-1")), false);
}

TEST_F(CredentialRenewal, ARestoreKeepsAValidStoredCredential) {
  put(1, oauth_sign_in("stored", "r1"), "acct-1");
  put(2, oauth_sign_in("gone", "r2"), "acct-2");
  ASSERT_TRUE(vault_->delete_secret(id(2)).ok());
  EXPECT_EQ(*restore_account_credential(*store_, id(1), oauth_sign_in("backup", "rb", 1'900'000'000)), false);
  EXPECT_EQ(stored(1).access_token, "stored");
  EXPECT_EQ(*restore_account_credential(*store_, id(2), oauth_sign_in("backup", "rb")), true);
  EXPECT_EQ(stored(2).access_token, "backup");
  vault_->fail_reads = true;
  EXPECT_EQ(*restore_account_credential(*store_, id(1), oauth_sign_in("backup", "rb")), true);
  vault_->fail_reads = false;
  EXPECT_EQ(stored(1).access_token, "backup");
}

TEST_F(CredentialRenewal, AHeadlessSignInWritesEveryTargetOrNone) {
  put(1, oauth_sign_in("a1", "r1"), "acct-1");
  put(2, oauth_sign_in("a2", "r2"), "acct-1");
  const ExternalIdentity identity{std::string("acct-1"), std::nullopt, std::string("me@example.com")};
  const Credential fresh = oauth_sign_in("fresh", "rf");
  Usage usage;
  usage.used_percent = 40;
  usage.observed_at = 1'700'000'000;
  usage.source = "provider";
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts[0].usage = usage; }).ok());

  const struct {
    std::string label;
    bool valid;
  } labels[] = {{std::string(81, 'a'), false}, {"   ", false}, {"tab\tlabel", false}, {std::string(80, 'a'), true}};
  for (const auto& c : labels) {
    auto r = save_headless_sign_in(*store_, Provider::claude, {{id(1), c.label}}, stored(1), identity);
    EXPECT_EQ(r.ok(), c.valid) << c.label;
    if (!c.valid) {
      EXPECT_EQ(r.message(), "Label, pool or identity is invalid") << c.label;
    }
  }
  // The same tokens again keep the readings.
  EXPECT_EQ(record(1).usage, usage);
  EXPECT_EQ(save_headless_sign_in(*store_, Provider::claude, {{id(1), {}}}, fresh,
                                  ExternalIdentity{std::string("acct-2"), std::nullopt, std::nullopt})
                .message(),
            "Credential identity does not match account identity");
  EXPECT_EQ(save_headless_sign_in(*store_, Provider::codex, {{id(1), {}}}, fresh, identity).message(),
            "Account not found");

  // The second write fails: the first target gets its previous credential back.
  failing_->failing = id(2);
  EXPECT_EQ(save_headless_sign_in(*store_, Provider::claude, {{id(1), {}}, {id(2), {}}}, fresh, identity).message(),
            "Credential storage unavailable");
  EXPECT_EQ(stored(1).access_token, "a1");
  EXPECT_EQ(stored(2).access_token, "a2");

  failing_->failing.clear();
  auto updated = save_headless_sign_in(*store_, Provider::claude, {{id(1), "  Work  "}, {id(2), {}}}, fresh, identity);
  ASSERT_TRUE(updated.ok()) << updated.message();
  ASSERT_EQ(updated->size(), 2u);
  EXPECT_EQ(record(1).label, "Work");
  EXPECT_FALSE(record(1).usage.has_value());  // new tokens: the old readings are dropped
  EXPECT_EQ(record(1).external_identity, identity);
  EXPECT_EQ(stored(1), fresh);
  EXPECT_EQ(stored(2), fresh);
  EXPECT_EQ(current().events.back().action, "account_updated");
}

TEST_F(CredentialRenewal, AQuietSelectionNeedsASwitchMoment) {
  put(1, oauth_sign_in("a1", "r1"), "acct-1");
  EXPECT_EQ(select_account_quietly(*store_, Provider::claude, "default", id(1), 0).message(), "Invalid rotation time");
  ASSERT_TRUE(select_account_quietly(*store_, Provider::claude, "default", id(1), 1'700'000'000).ok());
  EXPECT_EQ(current().routes.at("claude:default"), id(1));
}

}  // namespace
}  // namespace lanternwick::testing
