#include "runtime/state/renewed_sign_ins.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/accounts/account_credentials.h"
#include "core/accounts/store_accounts.h"
#include "core/rules/group_table.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kRenewedAt = 1'700'000'000;

Credential identity_sign_in(std::string access, std::string refresh, int64_t expires_at) {
  Credential c;
  c.access_token = std::move(access);
  c.refresh_token = std::move(refresh);
  c.expires_at = expires_at;
  return c;
}

class StoreSignInForIdentity : public testing::StoreTest {
 protected:
  StoreSignInForIdentity() { open(); }

  // A saved Claude account of provider account "acct-1" with a usage reading and a failed check.
  std::string add_holder(const std::string& label, const std::string& pool, int64_t expires_at) {
    SaveAccountRequest request;
    request.label = label;
    request.pool = pool;
    request.credential = identity_sign_in("AT-" + label, "RT-" + label, expires_at);
    request.identity = ExternalIdentity{"acct-1", std::nullopt, "one@example.com"};
    auto saved = save_account(*store_, request);
    EXPECT_TRUE(saved.ok()) << saved.message();
    EXPECT_TRUE(change([&](Snapshot& s) {
                  Account* a = find_account(s, saved->id);
                  a->usage = Usage{{}, 40, kRenewedAt, std::nullopt, "claude_oauth"};
                  a->usage_health = UsageHealth{"failed", kRenewedAt, kRenewedAt + 60};
                }).ok());
    return saved->id;
  }

  size_t updated_events(const std::string& id) {
    const auto& events = current().events;
    return std::count_if(events.begin(), events.end(), [&](const Event& e) {
      return e.action == "account_updated" && e.account_id == id;
    });
  }
};

// The newer sign-in goes through the account save: the account is updated in place (its usage
// reading and check health cleared, "account_updated" recorded); one that expires no later is
// left alone.
TEST_F(StoreSignInForIdentity, SavesNewerSignInThroughTheAccountSave) {
  const std::string older = add_holder("older", "default", kRenewedAt + 100);
  const std::string same = add_holder("same", "other", kRenewedAt + 500);
  const Credential renewed = identity_sign_in("AT-new", "RT-new", kRenewedAt + 500);

  auto updated = store_sign_in_for_identity(*store_, "acct-1", renewed);
  ASSERT_TRUE(updated.ok()) << updated.message();
  EXPECT_EQ(*updated, std::vector<std::string>{older});

  const Snapshot s = current();
  EXPECT_EQ(s.accounts.size(), 2u);
  const Account* saved = find_account(s, older);
  EXPECT_EQ(saved->label, "older");
  EXPECT_EQ(saved->pool, "default");
  EXPECT_EQ(saved->external_identity->account_id, "acct-1");
  EXPECT_FALSE(saved->usage);
  EXPECT_FALSE(saved->usage_health);
  EXPECT_EQ(updated_events(older), 1u);
  EXPECT_EQ(read_account_credential(*store_, older)->access_token, "AT-new");

  EXPECT_TRUE(find_account(s, same)->usage);
  EXPECT_EQ(updated_events(same), 0u);
  EXPECT_EQ(read_account_credential(*store_, same)->access_token, "AT-same");
}

// An account of a machine group takes accounts only by a move: the save refuses it, the call
// fails and the account keeps its sign-in.
TEST_F(StoreSignInForIdentity, RefusesAnAccountOfAMachineGroup) {
  Account remote = testing::account(7, "machine_pc");
  remote.external_identity = ExternalIdentity{"acct-1", std::nullopt, "one@example.com"};
  const Status added = change([&](Snapshot& s) {
    s.machines.push_back(Machine{"machine_pc", "pc", std::nullopt, {}, kRenewedAt});
    s.accounts.push_back(remote);
    s.elsewhere[remote.id] = kRenewedAt;
  });
  ASSERT_TRUE(added.ok()) << added.message();
  ASSERT_TRUE(store_credential(store_->credentials(), remote.id, identity_sign_in("AT-old", "RT-old", kRenewedAt)).ok());

  auto updated = store_sign_in_for_identity(*store_, "acct-1", identity_sign_in("AT-new", "RT-new", kRenewedAt + 500));
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.message(), "A machine group takes accounts only by a move to that machine.");
  EXPECT_EQ(read_account_credential(*store_, remote.id)->access_token, "AT-old");
}

}  // namespace
}  // namespace lanternwick
