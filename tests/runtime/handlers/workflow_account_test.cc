// The pure halves of the workflow account choice: the executor a workflow record names, the pool's
// rotation line, and which readings put an account near it; and the choice itself on a real store.
#include "runtime/handlers/workflow_account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/digest.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TEST(WorkflowAccount, TakesTheLeasesExecutorWithAProviderElseTheCheckpoints) {
  const struct {
    const char* record;
    const char* executor;
  } cases[] = {
      {R"({"lease":{"executor":{"provider":"codex"}},"checkpoint":{"executor":{"accountRef":"a"}}})",
       R"({"provider":"codex"})"},
      {R"({"lease":{"executor":{"accountRef":"x"}},"checkpoint":{"executor":{"accountRef":"a"}}})",
       R"({"accountRef":"a"})"},
      {R"({"checkpoint":{"executor":"text"}})", R"("text")"},
      {R"({"lease":null})", "null"},
      {"[1]", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_value(workflow_executor(json::read_strict(c.record).value())), c.executor) << c.record;
  }
}

TEST(WorkflowAccount, TheRotationLineComesFromTheManagedPolicyWithinOneToAHundred) {
  Snapshot s;
  EXPECT_EQ(pool_rotation_line(s, Provider::claude, "g"), 80);
  RotationPolicy other{Provider::claude, "g", "claude_cli", true, 50, 0};
  RotationPolicy managed{Provider::claude, "g", "managed", false, 95, 0};
  s.policies = {other, managed};
  EXPECT_EQ(pool_rotation_line(s, Provider::claude, "g"), 95);
  s.policies[1].threshold_percent = 10;
  s.policies[1].hysteresis_percent = 20;
  EXPECT_EQ(pool_rotation_line(s, Provider::claude, "g"), 1);
  EXPECT_EQ(pool_rotation_line(s, Provider::codex, "g"), 80);
}

TEST(WorkflowAccount, OnlyAFreshOauthReadingAtTheLineIsNearIt) {
  Snapshot s;
  auto near = [&](AccountKind kind, Usage usage) {
    Account a = testing::account(1, "g", Provider::claude, kind);
    a.usage = std::move(usage);
    return near_rotation_line(s, a, kNow);
  };
  const auto reading = [](double overall, std::vector<UsageWindow> windows, int64_t age) {
    Usage u;
    u.used_percent = overall;
    u.windows = std::move(windows);
    u.observed_at = kNow - age;
    return u;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(near(AccountKind::oauth, reading(80, {}, 300)));
  EXPECT_FALSE(near(AccountKind::oauth, reading(80, {}, 301)));
  EXPECT_FALSE(near(AccountKind::oauth, reading(80, {}, -1)));
  // A reading stamped at the far past of 64-bit time is old, not a wrapped age.
  Usage ancient = reading(80, {}, 0);
  ancient.observed_at = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(near(AccountKind::oauth, ancient));
  EXPECT_FALSE(near(AccountKind::oauth, reading(79.9, {}, 0)));
  EXPECT_FALSE(near(AccountKind::setup_token, reading(100, {}, 0)));
  EXPECT_FALSE(near(AccountKind::api_key, reading(100, {}, 0)));
  // Windows decide over the overall figure; "feature_" windows never count.
  EXPECT_TRUE(near(AccountKind::oauth, reading(0, {{"five_hour", 20, {}}, {"seven_day", 85, {}}}, 0)));
  EXPECT_FALSE(near(AccountKind::oauth, reading(100, {{"feature_opus", 100, {}}}, 0)));
  EXPECT_FALSE(near(AccountKind::oauth, reading(100, {{"feature_opus", 100, {}}, {"five_hour", 10, {}}}, 0)));
  EXPECT_TRUE(near(AccountKind::oauth, reading(0, {{"five_hour", nan, {}}, {"seven_day", 90, {}}}, 0)));
  EXPECT_FALSE(near(AccountKind::oauth, reading(0, {{"five_hour", nan, {}}}, 0)));
  Account none = testing::account(2, "g");
  EXPECT_FALSE(near_rotation_line(s, none, kNow));
}

// A workflow names its account by the id, by the short form the dispatch's prompt gave it ("lw-"
// and twelve digits of a UUID id's digest), or by the reference a hand-off sends for another id.
TEST(WorkflowAccount, AnAccountReferenceNamesTheAccountInEveryFormItIsSent) {
  Snapshot s;
  s.accounts = {testing::account(1), testing::account(2)};
  s.accounts[1].id = "plain-2";
  KimiAccount kimi;
  kimi.id = "kimi-3";
  s.kimi_accounts = {kimi};
  const std::string uuid = testing::id(1);
  const struct {
    std::string ref;
    std::vector<std::string> found;
  } cases[] = {
      {uuid, {uuid}},
      {"lw-" + sha256_hex(uuid).substr(0, 12), {uuid}},
      {"plain-2", {"plain-2"}},
      {account_reference("plain-2"), {"plain-2"}},
      {account_reference("kimi-3"), {"kimi-3"}},
      {"lw-000000000000", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_account_ref(s, c.ref), c.found) << c.ref;
}

// The accounts passed over are those limited at the time the caller gives, though the clock has
// moved on since: an account whose limit ended in between is still passed over.
class WorkflowAccountChoice : public testing::StoreTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(WorkflowAccountChoice, PassesOverTheAccountsLimitedAtTheCallersTime) {
  auto first = add("First", "token-1");
  auto second = add("Second", "token-2");
  ASSERT_TRUE(first.ok() && second.ok());
  auto runtime = std::make_shared<RuntimeState>(store_, dir_.path());
  {
    auto limited = runtime->limit_evidence().limited.lock();
    Limit limit;
    limit.until = kNow + 10;
    (*limited)[first->id] = limit;
  }
  clock_.set_unix_secs(kNow + 30);
  // A workflow that names no account: the first account that is not passed over takes it.
  const json::Value executor = json::Value();
  Result<std::string> chosen = choose_workflow_account(*runtime, "claude-code", executor, "", kNow);
  ASSERT_TRUE(chosen.ok()) << chosen.message();
  EXPECT_EQ(*chosen, second->id);
  // At a time after the limit the first account is no longer passed over.
  Result<std::string> later = choose_workflow_account(*runtime, "claude-code", executor, "", kNow + 30);
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(*later, first->id);
}

}  // namespace
}  // namespace lanternwick
