#include "core/organizations/launch_account.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::account;
using testing::group;
using testing::id;
namespace msg = launch_account_message;

Account loaded(int n, const std::string& pool, std::optional<double> load) {
  Account a = account(n, pool);
  if (load) {
    a.usage = Usage{{UsageWindow{"five_hour", *load, {}}, UsageWindow{"feature_x", 0, {}}}, *load, 5, {}, "provider"};
  }
  return a;
}

class LaunchAccountChoice : public testing::StoreTest {
 protected:
  void SetUp() override { open(); }
  template <class F>
  void put(F&& edit) {
    const Status changed = change(edit);
    ASSERT_TRUE(changed.ok()) << changed.message();
  }
  Result<std::string> choose(const std::string& folder, Provider provider = Provider::claude) {
    return choose_launch_account(*store_, provider, folder, 1'700'000'000);
  }
};

TEST_F(LaunchAccountChoice, GroupAccountsByRouteThenLoadThenId) {
  put([](Snapshot& s) {
                s.projects = {group("team", "/team"), group("lone", "/lone")};
                Account off = loaded(1, "team", 0);
                off.enabled = false;
                s.accounts = {off, loaded(2, "team", 40), loaded(3, "team", std::nullopt), loaded(4, "team", 40),
                              loaded(5, "default", 10)};
                s.routes["claude:default"] = id(5);
              });
  EXPECT_EQ(choose("/team/x").value(), id(2));  // 40 and 40: the smaller id; no reading counts as 100
  EXPECT_EQ(choose("/lone").value(), id(5));    // no own account, no organization: default's selection
  EXPECT_EQ(choose("/elsewhere").value(), id(5));
  EXPECT_EQ(choose("/team", Provider::codex).error().message, msg::kSelectAccount);

  put([](Snapshot& s) {
                s.assigned_to[id(2)] = "bot";
                s.assigned_to[id(3)] = "bot";
                s.assigned_to[id(4)] = "bot";
              });
  EXPECT_EQ(choose("/team").error().message, msg::kSelectGroupAccount);
}

TEST_F(LaunchAccountChoice, FolderRulesSkipAccountsGivenToAgents) {
  put([](Snapshot& s) {
                s.accounts = {account(1), account(2), account(3)};
                s.routes["claude:default"] = id(3);
                s.rules = {ProjectRule{"/w/deep", Provider::claude, id(1), "managed", true, 1, {}},
                           ProjectRule{"/w", Provider::claude, id(2), "managed", true, 1, {}}};
                s.assigned_to[id(1)] = "bot";
              });
  EXPECT_EQ(choose("/w/deep/x").value(), id(2));
  EXPECT_EQ(choose("/other").value(), id(3));
}

// A group of an organization without accounts of its own borrows from groups that share the
// organization, never from a machine's pool or a switched-off group, the least loaded first.
TEST_F(LaunchAccountChoice, AnOrganizationsGroupBorrowsOnlyWithinItsOrganization) {
  const std::string acme = id(101), beta = id(102);
  put([&](Snapshot& s) {
    s.organizations = {Organization{.id = acme, .name = "Acme", .created_at = 1},
                       Organization{.id = beta, .name = "Beta", .created_at = 1}};
    s.projects = {group("team", "/team"), group("mate", "/mate"), group("foe", "/foe"), group("sleepy", "/sleepy")};
    for (Project& g : s.projects) g.organizations = {g.pool == "foe" ? beta : acme};
    s.projects[3].off = true;
    s.machines = {Machine{"machine_x", "box", std::nullopt, {}, 5}};
    Account features = loaded(7, "mate", std::nullopt);
    features.usage = Usage{{UsageWindow{"feature_a", 1, {}}, UsageWindow{"feature_b", 2, {}}}, 2, 5, {}, "provider"};
    s.accounts = {loaded(6, "mate", 50), loaded(2, "mate", 50), loaded(3, "foe", 10), loaded(4, "machine_x", 0),
                  loaded(5, "sleepy", 0), features, loaded(9, "mate", 99)};
    for (const Account& a : s.accounts) s.memberships[a.id] = a.pool == "foe" ? beta : acme;
    s.elsewhere[id(4)] = 1;  // a machine's seat is in use there
  });
  EXPECT_EQ(choose("/team").value(), id(2));

  put([](Snapshot& s) {
    for (Account& a : s.accounts) a.enabled = a.id != id(2) && a.id != id(6);
  });
  EXPECT_EQ(choose("/team").value(), id(9));  // 99 before the windows that are all "feature_"

  put([](Snapshot& s) { s.elsewhere[id(9)] = 1; });
  EXPECT_EQ(choose("/team").value(), id(7));
  put([](Snapshot& s) { s.assigned_to[id(7)] = "bot"; });
  EXPECT_EQ(choose("/team").error().message, msg::kSelectGroupAccount);
}

// A window that is not a number ranks its account above every number, wherever it stands.
TEST_F(LaunchAccountChoice, AWindowThatIsNotANumberLoadsMostInAnyOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const bool nan_first : {false, true}) {
    Snapshot s;
    s.accounts = {loaded(1, "default", 10), loaded(2, "default", 50)};
    auto& windows = s.accounts[0].usage->windows;
    windows.insert(nan_first ? windows.begin() : windows.end(), UsageWindow{"seven_day", nan, {}});
    EXPECT_EQ(pool_own_account(s, Provider::claude, "default"), id(2)) << nan_first;
  }
}

TEST_F(LaunchAccountChoice, UnattendedIsolatedDelegatedSeatRunsManaged) {
  put([](Snapshot& s) {
                s.projects = {group("seat", "/seat")};
                s.accounts = {account(1, "seat"), account(2, "seat", Provider::codex)};
                for (int n : {1, 2}) s.delegated[id(n)] = Delegation{std::string(43, 'k') + "=", {}, "seat", 1, 2, {}, {}};
              });
  struct Case {
    int account;
    bool headless, holder;
    const char* expected;
  };
  const Case cases[] = {{1, true, false, "managed"}, {1, false, false, "isolated"}, {1, true, true, "isolated"},
                        {2, true, false, "isolated"}, {3, true, false, "isolated"}};
  for (const auto& c : cases) {
    std::string mode = "isolated";
    manage_delegated_launch(*store_, id(c.account), mode, c.headless, c.holder);
    EXPECT_EQ(mode, c.expected) << c.account << c.headless << c.holder;
  }
}

}  // namespace
}  // namespace lanternwick
