#include "core/accounts/account_selection.h"

#include "base/json/json_value.h"
#include "core/rules/group_table.h"
#include "core/rules/organizations.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t T = 1'700'000'000;
constexpr int64_t kHour = 3600;

Account with_windows(std::vector<UsageWindow> windows) {
  Account a = account(1);
  a.usage = Usage{std::move(windows), 0, T - 10, std::nullopt, "provider"};
  return a;
}

TEST(AccountEligibility, GroupsServedAndShared) {
  Snapshot s;
  Project off = group("off", "/off"), other = group("other", "/other");
  off.off = true;
  other.shared_accounts = {id(1), id(2)};
  s.projects = {off, other};
  s.default_shared = {id(3)};
  const Account in_off = account(1, "off"), at_home = account(2), lent = account(3, "other");
  EXPECT_TRUE(account_serves_group(s, in_off, "off")) << "its own group, though switched off";
  EXPECT_FALSE(account_serves_group(s, in_off, "other")) << "no other group, even one sharing it";
  EXPECT_TRUE(account_serves_group(s, at_home, "other"));
  EXPECT_FALSE(account_serves_group(s, at_home, "off"));
  EXPECT_TRUE(account_serves_group(s, lent, "default"));
  EXPECT_EQ(shared_accounts_of_group(s, "default"), s.default_shared);
  EXPECT_TRUE(shared_accounts_of_group(s, "nowhere").empty());

  s.isolated_organizations = {"org-1"};
  EXPECT_TRUE(account_organization_allows_group(s, "other", lent)) << "no organizations stored";
}

TEST(AccountEligibility, FullnessAndTheEndOfALimit) {
  struct Case {
    std::string name;
    std::optional<std::vector<UsageWindow>> windows;  // none: no reading at all
    double percent;
    std::optional<int64_t> lifts;
  };
  const Case cases[] = {
      {"no reading has room but stands at 99", std::nullopt, 99, T},
      {"every window reset", std::vector<UsageWindow>{{"five_hour", 100, T - 1}, {"seven_day", 100, T}}, 0, T},
      {"only feature windows", std::vector<UsageWindow>{{"feature_opus", 100, T + kHour}}, 99, T},
      {"a full feature window never caps",
       std::vector<UsageWindow>{{"feature_opus", 100, T + kHour}, {"five_hour", 50, T + kHour}}, 50, T},
      {"two capped windows lift with the later one",
       std::vector<UsageWindow>{{"five_hour", 100, T + 2 * kHour}, {"seven_day", 100, T + 6 * kHour}}, 100,
       T + 6 * kHour},
      {"a capped window without a reset leaves the end unknown",
       std::vector<UsageWindow>{{"five_hour", 100, T + 2 * kHour}, {"seven_day", 100, std::nullopt}}, 100,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = c.windows ? with_windows(*c.windows) : account(1);
    EXPECT_EQ(effective_used_percent(a, T), c.percent);
    EXPECT_EQ(account_limit_reached(a, T), c.lifts);
  }
}

TEST_F(StoreTest, ExpiredSignInsServeOnlyTheClaudeCliWhenRenewable) {
  clock_.set_unix_secs(T);
  open();
  Account a = account(1);
  a.external_identity = ExternalIdentity{"acct-1", std::nullopt, std::nullopt};
  Credential expired = sign_in("tok", T - 10);
  expired.refresh_token = "refresh";
  ASSERT_TRUE(vault_->write_secret(a.id, expired).ok());
  RotationPolicy managed = default_rotation_policy(Provider::claude, "default");
  RotationPolicy cli = managed;
  cli.target = "claude_cli";
  EXPECT_FALSE(account_credential_usable(*store_, a, managed, T));
  EXPECT_FALSE(account_credential_usable(*store_, a, cli, T)) << "no native context";

  expired.native_context = json::Value::object({{"auth", json::Value::object()}, {"oauth_account", json::Value()}});
  ASSERT_TRUE(vault_->write_secret(a.id, expired).ok());
  EXPECT_TRUE(account_credential_usable(*store_, a, cli, T));
  EXPECT_FALSE(account_credential_usable(*store_, a, managed, T));
  Account elsewhere = a;
  elsewhere.pool = "team";
  EXPECT_FALSE(account_credential_usable(*store_, elsewhere, cli, T)) << "another pool than the policy's";
  Account anonymous = a;
  anonymous.external_identity.reset();
  EXPECT_FALSE(account_credential_usable(*store_, anonymous, cli, T));
}

}  // namespace
}  // namespace lanternwick::testing
