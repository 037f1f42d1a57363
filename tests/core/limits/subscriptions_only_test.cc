// The subscriptions-only rule over a hand-built snapshot: which starts it catches, by the named
// group and by the groups that hold the folder.
#include "core/limits/subscriptions_only.h"

#include <gtest/gtest.h>

#include "core/accounts/account_selection.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

TEST(SubscriptionsOnly, ByNamedGroupAndByFolder) {
  Snapshot s;
  s.projects = {testing::group("team", "/src/app"), testing::group("other", "/src/other")};
  s.subscriptions_only = {"team"};
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::optional<std::string> group;
    const char* folder;
    bool by_group;   // group_is_subscriptions_only
    bool by_folder;  // folder_is_subscriptions_only
  } cases[] = {
      {"the group's own folder", none, "/src/app", true, true},
      {"deep inside it", none, "/src/app/lib/x", true, true},
      {"a sibling with a longer name", none, "/src/apps", false, false},
      {"a listed group named, its folder elsewhere", std::string("team"), "/src/other", true, false},
      {"another group named and its folder", std::string("other"), "/src/other/x", false, false},
      {"the name in another case", std::string("Team"), "/elsewhere", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_is_subscriptions_only(s, c.group, c.folder), c.by_group) << c.name;
    EXPECT_EQ(folder_is_subscriptions_only(s, c.folder), c.by_folder) << c.name;
    EXPECT_EQ(subscriptions_only_refusal(s, c.folder, "handover_take").has_value(), c.by_folder) << c.name;
  }
  EXPECT_EQ(subscriptions_only_refusal(s, "/src/app/x", "handover_take").value_or(""), kSubscriptionsOnlyRefusal);

  // An empty list never refuses.
  s.subscriptions_only.clear();
  EXPECT_FALSE(group_is_subscriptions_only(s, std::string("team"), "/src/app"));
  EXPECT_FALSE(subscriptions_only_refusal(s, "/src/app", "handover_take"));
}

}  // namespace
}  // namespace lanternwick
