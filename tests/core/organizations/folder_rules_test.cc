#include "core/organizations/folder_rules.h"

#include <fstream>
#include <functional>

#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class FolderRulesTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(change([](Snapshot& s) {
                  Account oauth = account(1);
                  oauth.external_identity = ExternalIdentity{.account_id = "x"};
                  s.accounts = {oauth, account(2, "team"), account(3, "default", Provider::codex),
                                account(4, "default", Provider::claude, AccountKind::api_key), account(5)};
                  s.projects = {group("team", "/team")};
                }).ok());
  }
  std::string file_bytes() {
    std::ifstream in(dir_.path() / "accounts.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int64_t now() const { return clock_.unix_now_secs(); }
};

RotationPolicy policy(std::string pool, std::string target = "managed", bool enabled = true) {
  RotationPolicy p = default_rotation_policy(Provider::claude, std::move(pool));
  p.target = std::move(target);
  p.enabled = enabled;
  return p;
}

TEST_F(FolderRulesTest, RefusalsChangeNothing) {
  ASSERT_TRUE(save_rotation_policy(*store_, policy("default", "claude_cli")).ok());
  const std::string before = file_bytes();
  RotationPolicy invalid = policy("default");
  invalid.threshold_percent = 0;
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string message;
  } cases[] = {
      {"relative folder", [&] { return status_of(store_project_rule(*store_, "work", id(1), "managed", true, {})); },
       "Choose an absolute project folder."},
      {"expiry now", [&] { return status_of(store_project_rule(*store_, "/w", id(1), "managed", true, now())); },
       "Choose an expiry in the future."},
      {"unknown account", [&] { return status_of(store_project_rule(*store_, "/w", id(9), "managed", true, {})); },
       "Account not found"},
      {"native rule for a group's account",
       [&] { return status_of(store_project_rule(*store_, "/w", id(2), "claude_cli", true, {})); },
       rule_message::kAccountInProject},
      {"native rule for Codex",
       [&] { return status_of(store_project_rule(*store_, "/w", id(3), "claude_cli", true, {})); },
       "Native activation requires a Claude OAuth profile."},
      {"native rule for a key",
       [&] { return status_of(store_project_rule(*store_, "/w", id(4), "claude_cli", true, {})); },
       "Native activation requires a Claude OAuth profile."},
      {"native rule without identity",
       [&] { return status_of(store_project_rule(*store_, "/w", id(5), "claude_cli", true, {})); },
       "Capture or import this profile before native activation."},
      {"other target", [&] { return status_of(store_project_rule(*store_, "/w", id(1), "native", true, {})); },
       "Choose managed or claude_cli as the rule target."},
      {"no rule to remove", [&] { return status_of(drop_project_rule(*store_, "/w", Provider::claude)); },
       "Project rule not found."},
      {"invalid policy", [&] { return save_rotation_policy(*store_, invalid); }, "Invalid rotation policy"},
      {"machine pool", [&] { return save_rotation_policy(*store_, policy("machine_box")); },
       "A machine group's accounts are never switched here."},
      {"native policy for a group", [&] { return save_rotation_policy(*store_, policy("team", "claude_cli")); },
       rule_message::kAccountInProject},
      {"second native policy", [&] { return save_rotation_policy(*store_, policy("other", "claude_cli")); },
       "Disable the existing Claude CLI rotation policy before enabling another pool."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run().message(), c.message) << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
}

TEST_F(FolderRulesTest, ASavedRuleKeepsItsFirstSaveAndResolvesMostSpecificFirst) {
  auto first = store_project_rule(*store_, "/work", id(1), "managed", true, {});
  ASSERT_TRUE(first.ok()) << first.message();
  clock_.advance(std::chrono::seconds(10));
  auto again = store_project_rule(*store_, "/work", id(5), "managed", false, now() + 100);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(current().events.back().detail, "paused");
  ASSERT_EQ(current().rules.size(), 1u);
  EXPECT_EQ(current().rules[0].account_id, id(5));

  ASSERT_TRUE(store_project_rule(*store_, "/work", id(1), "managed", true, {}).ok());
  ASSERT_TRUE(store_project_rule(*store_, "/work/app", id(5), "managed", true, now() + 5).ok());
  ASSERT_TRUE(store_project_rule(*store_, "/work/app", id(3), "managed", true, {}).ok());
  ASSERT_TRUE(store_project_rule(*store_, "/work/appendix", id(1), "managed", true, {}).ok());

  auto resolved = resolve_folder_rules(*store_, "/work/app/src", now());
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ((*resolved)[0].provider, Provider::claude);
  EXPECT_EQ((*resolved)[0].nearest->path, "/work/app");
  EXPECT_EQ((*resolved)[0].effective->path, "/work/app");
  EXPECT_EQ((*resolved)[1].effective->account_id, id(3));

  // A rule that expires exactly now is no longer in force; the less specific one governs.
  auto later = resolve_folder_rules(*store_, "/work/app/src", now() + 5);
  EXPECT_EQ((*later)[0].nearest->path, "/work/app");
  EXPECT_EQ((*later)[0].effective->path, "/work");

  auto none = resolve_folder_rules(*store_, "/elsewhere", now());
  EXPECT_FALSE((*none)[0].nearest || (*none)[0].effective || (*none)[1].nearest);

  auto removed = drop_project_rule(*store_, "/work/app", Provider::codex);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->account_id, id(3));
  EXPECT_EQ(current().events.back().detail, "removed");
  EXPECT_EQ(current().rules.size(), 3u) << "the Claude rule of the same folder stays";
}

TEST_F(FolderRulesTest, SavingAPolicyAgainKeepsItsLastSwitch) {
  ASSERT_TRUE(save_rotation_policy(*store_, policy("team")).ok());
  ASSERT_TRUE(change([](Snapshot& s) { s.policies[0].last_switched_at = 77; }).ok());
  RotationPolicy changed = policy("team");
  changed.threshold_percent = 50;
  changed.hysteresis_percent = 5;
  changed.last_switched_at = 5;
  ASSERT_TRUE(save_rotation_policy(*store_, changed).ok());
  ASSERT_EQ(current().policies.size(), 1u);
  EXPECT_EQ(current().policies[0].threshold_percent, 50);
  EXPECT_EQ(current().policies[0].last_switched_at, 77);
  // A native policy for a group's pool may be stored switched off.
  EXPECT_TRUE(save_rotation_policy(*store_, policy("team", "claude_cli", false)).ok());
}

// However they were saved, the stored policies read by group id, then Claude before Codex.
TEST_F(FolderRulesTest, StoredPoliciesAreOrderedByGroupThenProvider) {
  RotationPolicy codex_team = policy("team");
  codex_team.provider = Provider::codex;
  for (const RotationPolicy& p : {codex_team, policy("team"), policy("default")}) {
    ASSERT_TRUE(save_rotation_policy(*store_, p).ok());
  }
  std::vector<std::pair<std::string, Provider>> order;
  for (const RotationPolicy& p : current().policies) order.emplace_back(p.pool, p.provider);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, Provider>>{
                       {"default", Provider::claude}, {"team", Provider::claude}, {"team", Provider::codex}}));
}

}  // namespace
}  // namespace lanternwick::testing
