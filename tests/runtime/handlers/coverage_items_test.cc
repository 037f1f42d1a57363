// The coverage items of the health report: the grace period, and the account offered to a group
// on another machine.
#include "runtime/handlers/coverage_items.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Account fresh(int n, const std::string& pool, double used) {
  Account a = testing::account(n, pool);
  a.usage = Usage{{}, used, kNow, std::nullopt, "claude_oauth"};
  a.usage_health = UsageHealth{"ok", kNow, kNow + 600};
  return a;
}

TEST(CoverageItems, OnlyGapsPastTheGraceBecomeItems) {
  BalancingSettings settings;
  EXPECT_EQ(coverage_grace_seconds(settings), 600);
  settings.coverage_grace_minutes = 0;
  EXPECT_EQ(coverage_grace_seconds(settings), 60);
  settings.coverage_grace_minutes = 1'000;
  EXPECT_EQ(coverage_grace_seconds(settings), 240 * 60);

  Snapshot s;
  s.projects = {testing::group("g", "/work/g")};
  const std::vector<CoverageGap> gaps{{"g", "claude", std::nullopt, kNow - 600, true, 1, 1, false},
                                      {"h", "claude", std::nullopt, kNow - 599, false, 3, 1, false}};
  const std::vector<json::Value> items = run_coverage_pass(gaps, kNow, 600, s, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::write_value(items[0]),
            R"({"account_id":null,"accounts":1,"action":{"admit":[],"tool":"lanternwick_feed","window":"none"},)"
            R"("critical":true,"detail":"A group in use has no account with room, and the automatic feed could not give it one.",)"
            R"("fed":false,"label":"Group g","machine":null,"pool":"g","provider":"claude","reason":"no_coverage","since":1699999400})");

  // A gap stamped at the far past has lasted longer than any grace.
  const std::vector<CoverageGap> ancient{{"g", "claude", std::nullopt, std::numeric_limits<int64_t>::min(), true, 1, 1, false}};
  EXPECT_EQ(run_coverage_pass(ancient, kNow, 600, s, {}).size(), 1u);
}

TEST(CoverageItems, AGapHereOffersTheSeatsThatNeedOnlyTheGroupsOrganizations) {
  Snapshot s;
  s.organizations = {Organization{"org-a", "Acme", {}, {}, 0, std::nullopt}};
  Project g = testing::group("g", "/work/g");
  g.organizations = {"org-a", "org-b"};  // "org-b" is known by its id only
  s.projects = {g};
  s.accounts = {fresh(1, "default", 40), fresh(2, "default", 20), fresh(3, "default", 95), fresh(4, "g", 1),
                fresh(5, "default", 10), fresh(6, "default", 5),  fresh(7, "default", 20), fresh(8, "default", 1)};
  s.also_organizations[testing::id(1)] = {"org-a"};
  s.memberships[testing::id(8)] = "org-a";  // its own organization is not the group's whole context
  BalancingSettings settings;
  settings.lent = {Lend{testing::id(5), Provider::claude, "default", "x", kNow, false, std::nullopt}};
  settings.never_move = {testing::id(6)};
  const std::vector<CoverageGap> gaps{{"g", "claude", std::nullopt, kNow - 900, false, 3, 1, false}};
  const std::vector<json::Value> items = run_coverage_pass(gaps, kNow, 600, s, settings);
  ASSERT_EQ(items.size(), 1u);
  // 3 has no room, 4 is the group's own, 5 is lent, 6 never moves. Ties of used percent go by
  // id; an organization already held is not asked for again.
  auto entry = [](int n, double used, const std::string& ids, const std::string& names, const std::string& also) {
    return R"({"account_id":")" + testing::id(n) + R"(","command":"lanternwick org assign )" + testing::id(n) + also +
           R"(","label":"Account )" + std::to_string(n) + R"(","organization_names":)" + names +
           R"(,"organizations":)" + ids + R"(,"pool":"default","used_percent":)" + json::write_value(json::Value::floating(used)) + "}";
  };
  const std::string both_ids = R"(["org-a","org-b"])", both_names = R"(["Acme","org-b"])";
  const std::string both_also = " --also org-a --also org-b";
  EXPECT_EQ(json::write_value(*items[0].find("action")->find("admit")),
            "[" + entry(8, 1, R"(["org-b"])", R"(["org-b"])", " --also org-b") + "," +
                entry(2, 20, both_ids, both_names, both_also) + "," + entry(7, 20, both_ids, both_names, both_also) +
                "," + entry(1, 40, R"(["org-b"])", R"(["org-b"])", " --also org-b") + "]");
}

TEST(CoverageItems, AGapElsewhereOffersTheLeastUsedFreeDefaultAccount) {
  Snapshot s;
  s.accounts = {fresh(1, "default", 40), fresh(2, "default", 20), fresh(3, "default", 10), fresh(4, "g", 1),
                fresh(5, "default", 95)};
  BalancingSettings settings;
  settings.lent = {Lend{testing::id(3), Provider::claude, "default", "x", kNow, false, std::nullopt}};
  const std::vector<CoverageGap> gaps{{"machine_p", "claude", "m", kNow - 900, false, 3, 2, false}};
  const std::vector<json::Value> items = run_coverage_pass(gaps, kNow, 600, s, settings);
  ASSERT_EQ(items.size(), 1u);
  const std::string text = json::write_value(items[0]);
  EXPECT_NE(text.find(R"("action":{"account_id":")" + testing::id(2) +
                      R"(","account_label":"Account 2","machine":"m","tool":"lanternwick_account_send","window":"open_machines"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("label":"m")"), std::string::npos) << text;
  EXPECT_NE(text.find("Send it one from here."), std::string::npos) << text;
}

}  // namespace
}  // namespace lanternwick
