#include "runtime/monitor/rotation_pass.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/accounts/seat_lease.h"
#include "core/rules/event_history.h"
#include "runtime/handlers/account_handlers.h"
#include "runtime/handlers/analytics.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

constexpr int64_t T = 1'700'000'000;

void weekly(Account& a, double percent) {
  Usage u;
  u.observed_at = T - 10;
  u.source = "provider";
  u.windows.push_back(UsageWindow{"seven_day", percent, T + 72 * 3600});
  u.used_percent = percent;
  a.usage = u;
  a.usage_health = UsageHealth{"ok", T - 5, T + 95};
}

class RotationPassTest : public testing::StoreTest {
 protected:
  // Three Claude accounts of the default group at 95, 10 and 20 percent; the first selected; a
  // managed policy at its default threshold.
  void SetUp() override {
    clock_.set_unix_secs(T);
    open();
    std::vector<Account> accounts = {testing::account(1), testing::account(2), testing::account(3)};
    weekly(accounts[0], 95);
    weekly(accounts[1], 10);
    weekly(accounts[2], 20);
    for (const Account& a : accounts) ASSERT_TRUE(vault_->write_secret(a.id, testing::sign_in("t-" + a.id, T + 86400)).ok());
    ASSERT_TRUE(change([&](Snapshot& s) {
                  s.accounts = accounts;
                  s.routes[route_key(Provider::claude, "default")] = accounts[0].id;
                  s.policies = {default_rotation_policy(Provider::claude, "default")};
                  s.policies[0].enabled = true;
                }).ok());
    runtime_ = std::make_shared<RuntimeState>(store_, dir_.path());
    runtime_->set_monitor_running(true);
  }

  std::string selected() { return current().routes.at(route_key(Provider::claude, "default")); }
  std::string decisions() {
    return json::write_value(*monitor_status_answer(runtime_.get(), *store_, runtime_->data_dir()).find("decisions"));
  }
  Status rotate() { return rotate_accounts(*runtime_, false, ExternalSignInServices{}, {}, T); }

  std::shared_ptr<RuntimeState> runtime_;
};

TEST_F(RotationPassTest, APolicyAtItsThresholdSwitchesTheGroupAndTheStatusShowsTheDecision) {
  ASSERT_TRUE(rotate().ok());
  EXPECT_EQ(selected(), testing::id(2));
  EXPECT_EQ(decisions(), R"([{"provider":"claude","pool":"default","target":"managed","reason":"switched",)"
                         R"("candidate_id":")" + testing::id(2) + R"(","outside":false}])");
  const auto& events = current().events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().action, "rotation");
  EXPECT_EQ(events.back().detail, "switched");
  // The move went through the seat's lease, which is free again.
  EXPECT_NE(testing::TempDir::read(dir_.path() / kSeatTransfersJournal).find(R"("outcome":"done")"), std::string::npos);
}

TEST_F(RotationPassTest, ASwitchAwayFromALimitIsCountedWithItsCause) {
  auto analytics = make_analytics_handle({"http://127.0.0.1:9", "k"}, dir_.path(), current(),
                                         HttpClient::create().value(), clock_);
  set_analytics(*analytics, true);
  runtime_->set_analytics_handle(analytics);
  runtime_->limit_evidence().limited.with([](LimitMap& limits) { limits[testing::id(1)].until = T + 600; });
  ASSERT_TRUE(rotate().ok());
  EXPECT_EQ(selected(), testing::id(2));
  auto queue = analytics->queue().lock();
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->front().name, "account_switched");
  const std::string props = json::write_value(queue->front().props);
  EXPECT_NE(props.find(R"({"cause":"limit",)"), std::string::npos) << props;
  EXPECT_NE(props.find(R"("provider":"claude","target":"managed"})"), std::string::npos) << props;
}

TEST_F(RotationPassTest, ACandidateWhoseSeatIsBusyIsLeftOutAndAnotherIsTried) {
  // Another transfer of the second account's seat holds its lease, taken a moment ago.
  SeatTransfer other = build_balancing_entry(TransferKind::lend, "balancing", testing::id(2), "default", "default");
  other.group_contexts.reset();
  Result<SeatLease> held = acquire_seat_lease(dir_.path(), other, T);
  ASSERT_TRUE(held.ok()) << held.message();

  ASSERT_TRUE(rotate().ok());
  EXPECT_EQ(selected(), testing::id(3));
  EXPECT_TRUE(runtime_->rotation_failures().lock()->contains(testing::id(2)));
  EXPECT_EQ(busy_account_set(*runtime_, {}, std::nullopt, T + 599).count(testing::id(2)), 1u);
  EXPECT_EQ(busy_account_set(*runtime_, {}, std::nullopt, T + 600).count(testing::id(2)), 0u);
  const std::string journal = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
  EXPECT_NE(journal.find(R"("code":"lease_held")"), std::string::npos);
}

// The group "team" serves Bravo; its only candidate is a seat of Acme that the group "other"
// shares with it: the transfer carries both sides' contexts, the lease's context check refuses it
// and the group keeps its account.
TEST_F(RotationPassTest, ASharedSeatOutsideTheGroupsOrganizationsIsRefusedItsMove) {
  Account shared = testing::account(4, "other");
  weekly(shared, 10);
  ASSERT_TRUE(vault_->write_secret(shared.id, testing::sign_in("t-" + shared.id, T + 86400)).ok());
  const std::string acme = testing::id(50), bravo = testing::id(51);
  Status changed = change([&](Snapshot& s) {
    weekly(s.accounts[1], 97);
    weekly(s.accounts[2], 97);
    for (Account& a : s.accounts) {
      a.pool = "team";
      s.memberships[a.id] = bravo;
    }
    s.accounts.push_back(shared);
    s.memberships[shared.id] = acme;
    s.organizations = {Organization{acme, "Acme", {}, {}, T - 100, std::nullopt},
                       Organization{bravo, "Bravo", {}, {}, T - 100, std::nullopt}};
    Project team = testing::group("team", "/tmp/team");
    team.organizations = {bravo};
    team.shared_accounts = {shared.id};
    Project other = testing::group("other", "/tmp/other");
    other.organizations = {acme};
    s.projects = {team, other};
    s.routes = {{route_key(Provider::claude, "team"), s.accounts[0].id}};
    s.policies = {default_rotation_policy(Provider::claude, "team")};
    s.policies[0].enabled = true;
  });
  ASSERT_TRUE(changed.ok()) << changed.message();

  ASSERT_TRUE(rotate().ok());
  EXPECT_EQ(current().routes.at(route_key(Provider::claude, "team")), testing::id(1));
  EXPECT_EQ(decisions(), R"([{"provider":"claude","pool":"team","target":"managed","reason":"switch_failed",)"
                         R"("candidate_id":")" + shared.id + R"(","outside":true}])");
  const std::string journal = testing::TempDir::read(dir_.path() / kSeatTransfersJournal);
  EXPECT_NE(journal.find(R"("seat_contexts":["Acme"])"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("group_contexts":["Bravo"])"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("code":"outside_context")"), std::string::npos) << journal;
  EXPECT_EQ(journal.find(R"("outcome":"done")"), std::string::npos) << journal;
}

TEST_F(RotationPassTest, AClaudeCodeMoveLeavesOutCandidatesWhoseSignInIsBeingRenewed) {
  // Claude Code is signed in to the first account; the others' refresh tokens are being spent.
  ASSERT_TRUE(change([](Snapshot& s) {
                for (Account& a : s.accounts) a.external_identity = ExternalIdentity{"uuid-" + a.id, std::nullopt, std::nullopt};
                s.policies[0].target = "claude_cli";
              }).ok());
  for (int n : {1, 2, 3}) {
    Credential sign_in = testing::sign_in("t-" + testing::id(n), T + 86400);
    sign_in.refresh_token = "r-" + testing::id(n);
    sign_in.native_context = json::Value::object({{"auth", json::Value::object({})}, {"oauth_account", json::Value()}});
    ASSERT_TRUE(vault_->write_secret(testing::id(n), sign_in).ok());
    if (n != 1) runtime_->renewal()->refreshing_tokens->lock()->insert(*sign_in.refresh_token);
  }
  ExternalSignInServices own;
  own.read_current_sign_in = [](Provider) -> SignInReading {
    ExternalSignIn signed_in;
    signed_in.identity = ExternalIdentity{"uuid-" + testing::id(1), std::nullopt, std::nullopt};
    return signed_in;
  };
  own.clear_native_sign_in_cache = [] {};
  ASSERT_TRUE(rotate_accounts(*runtime_, true, own, {}, T).ok());

  EXPECT_NE(decisions().find(R"("reason":"activation_failed")"), std::string::npos) << decisions();
  // Each candidate was refused before its switch was tried.
  for (const Event& event : current().events) EXPECT_NE(event.action, "activation") << event.account_id.value_or("");
}

TEST_F(RotationPassTest, AClaudeCodePolicyTakesTheOwnSignInThePassesInputsRead) {
  ASSERT_TRUE(change([](Snapshot& s) {
                for (Account& a : s.accounts) a.external_identity = ExternalIdentity{"uuid-" + a.id, std::nullopt, std::nullopt};
                s.policies[0].target = "claude_cli";
              }).ok());
  ExternalSignIn first;
  first.identity = ExternalIdentity{"uuid-" + testing::id(1), std::nullopt, std::nullopt};
  int reads = 0;
  ExternalSignInServices own;
  own.read_current_sign_in = [&](Provider) -> SignInReading {
    ++reads;
    return first;
  };
  own.clear_native_sign_in_cache = [] {};
  ASSERT_TRUE(rotate_accounts(*runtime_, true, own, {}, T, first).ok());
  EXPECT_EQ(reads, 0);
  ASSERT_TRUE(rotate_accounts(*runtime_, true, own, {}, T).ok());
  EXPECT_EQ(reads, 1) << "without the inputs' read the pass reads it once";

  // The inputs' read failed: the pass does not read again, and the policy has no current account.
  reads = 0;
  ASSERT_TRUE(rotate_accounts(*runtime_, true, own, {}, T, std::nullopt, true).ok());
  EXPECT_EQ(reads, 0);
}

TEST_F(RotationPassTest, WithoutEnabledPoliciesTheDecisionsAreEmptied) {
  ASSERT_TRUE(rotate().ok());
  ASSERT_TRUE(change([](Snapshot& s) { s.policies[0].enabled = false; }).ok());
  ASSERT_TRUE(rotate().ok());
  EXPECT_EQ(decisions(), "[]");
}

}  // namespace
}  // namespace lanternwick
