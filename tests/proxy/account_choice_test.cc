#include "proxy/account_choice.h"

#include <gtest/gtest.h>

#include "core/rules/group_table.h"
#include "core/store/store_events.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class ProtectedAccountTest : public testing::StoreTest {
 protected:
  ProtectedAccountTest() {
    open();
    one_ = add("one", "tok-one")->id;
    two_ = add("two", "tok-two")->id;
  }

  std::optional<AccountWithCredential> protect(const std::string& picked, bool completions = false,
                                               AccountKind kind = AccountKind::oauth) {
    return protected_account_for_group(*store_, Provider::claude, "default", picked, completions, kind,
                                       clock_.unix_now_secs(), [](const std::string&) { return true; });
  }
  std::optional<std::string> protected_id() {
    return store_->side().protected_routes.read([](const auto& routes) -> std::optional<std::string> {
      auto it = routes.find("claude:default");
      if (it == routes.end()) return std::nullopt;
      return it->second.account_id;
    });
  }
  // The account's usage at 100 percent, and the account seen at a rate limit.
  void reach_limit(const std::string& id) {
    ASSERT_TRUE(change([&](Snapshot& s) {
                  Account* a = find_account(s, id);
                  a->usage = Usage{{}, 100, clock_.unix_now_secs(), std::nullopt, "response_headers"};
                }).ok());
    store_->side().limited_accounts.change([&](auto& set) { set.insert(id); });
  }
  std::vector<std::string> rotation_details() {
    std::vector<std::string> out;
    for (const auto& e : current().events) {
      if (e.action == "rotation") out.push_back(e.detail + ":" + e.account_id.value_or(""));
    }
    return out;
  }

  std::string one_, two_;
};

TEST_F(ProtectedAccountTest, TheFirstPickIsProtectedAndKeptWhileItCanServe) {
  EXPECT_FALSE(protect(one_));
  EXPECT_EQ(protected_id(), one_);
  EXPECT_TRUE(rotation_details().empty());

  clock_.advance(std::chrono::seconds(30));
  auto kept = protect(two_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->account.id, one_);
  EXPECT_EQ(kept->credential.access_token, "tok-one");
  EXPECT_EQ(store_->side().protected_routes.copy().at("claude:default").at, clock_.unix_now_secs());

  // A Chat Completions request keeps only an API-key account.
  EXPECT_FALSE(protect(two_, true));
  EXPECT_EQ(protected_id(), two_);
}

TEST_F(ProtectedAccountTest, ProtectionMovesWhenTheAccountCannotServeAndSaysWhy) {
  EXPECT_FALSE(protect(one_));
  reach_limit(one_);
  EXPECT_FALSE(protect(two_));
  EXPECT_EQ(protected_id(), two_);

  ASSERT_TRUE(change([&](Snapshot& s) { find_account(s, two_)->enabled = false; }).ok());
  EXPECT_FALSE(protect(one_));
  EXPECT_EQ(protected_id(), one_);
  EXPECT_EQ(rotation_details(), (std::vector<std::string>{"protected_on_limit:" + two_, "protected_moved:" + one_}));
}

TEST_F(ProtectedAccountTest, APickedAccountThatIsTheProtectedOneButCannotBeKeptSaysWhy) {
  EXPECT_FALSE(protect(one_));
  // A Chat Completions request cannot keep an OAuth account, not even the one it picked.
  EXPECT_FALSE(protect(one_, true));
  EXPECT_EQ(protected_id(), one_);

  reach_limit(one_);
  EXPECT_FALSE(protect(one_));
  EXPECT_EQ(protected_id(), one_);
  EXPECT_EQ(rotation_details(), (std::vector<std::string>{"protected_moved:" + one_, "protected_on_limit:" + one_}));
}

TEST_F(ProtectedAccountTest, AFailoverMovesTheProtectionOnlyFromTheLimitedAccount) {
  EXPECT_FALSE(protect(one_));
  move_protected_account(*store_, Provider::claude, "default", two_, one_, clock_.unix_now_secs());
  EXPECT_EQ(protected_id(), one_);
  move_protected_account(*store_, Provider::claude, "default", one_, two_, clock_.unix_now_secs());
  EXPECT_EQ(protected_id(), two_);
  EXPECT_TRUE(rotation_details().empty());
}

}  // namespace
}  // namespace lanternwick
