// The `feed` operation through the executor against a real store and "balancing.json", with and
// without the runtime state.
#include "runtime/handlers/feed_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/balancing/balancing_journal.h"
#include "runtime/executor/executor.h"
#include "runtime/handlers/feed_notices.h"
#include "runtime/operations/operation_json.h"
#include "tests/support/json_search.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::id;

class FeedSettings : public testing::ProviderStoreTest {
 protected:
  FeedSettings() {
    const Status stored = change([&](Snapshot& s) {
      s.projects = {testing::group("team", "/work/team"), testing::group("crit", "/work/crit")};
      Project tokens = testing::group("paid", "/work/paid");
      tokens.tokens = true;
      s.projects.push_back(tokens);
      s.accounts = {testing::account(1, "default"), testing::account(2, "team")};
      s.machines = {Machine{.pool = "machine_mini", .name = "mini", .created_at = 1}};
    });
    EXPECT_TRUE(stored.ok()) << stored.message();
  }
  Result<Value> feed(const std::string& text, std::shared_ptr<RuntimeState> runtime = nullptr) {
    Result<Operation> operation = parse_operation(R"({"operation":"feed",)" + text.substr(1));
    EXPECT_TRUE(operation.ok()) << text;
    if (!operation.ok()) return operation.error();
    return runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), runtime, TaskContext{}));
  }
  std::string file() {
    const fs::path path = dir_.path() / "balancing.json";
    return fs::exists(path) ? testing::TempDir::read(path) : "(none)";
  }
  void lend_to_team(int64_t at) {
    ASSERT_TRUE(change([&](Snapshot& s) { s.projects[0].shared_accounts = {id(1)}; }).ok());
    BalancingSettings settings = load_balancing_settings(dir_.path()).value();
    settings.lent.push_back(Lend{id(1), Provider::claude, "default", "team", at, true, std::nullopt});
    ASSERT_TRUE(save_balancing_settings(dir_.path(), settings).ok());
  }
  static std::string refusal(const Result<Value>& r) { return r.ok() ? std::string("(none)") : r.message(); }
  static std::string at(const Value& v, const char* key) {
    const Value* found = v.find(key);
    return found ? json::write_value(*found) : "(none)";
  }
};

TEST_F(FeedSettings, TurningAGroupOnAndOffGivesItsLoansBackAtOnce) {
  Result<Value> on = feed(R"({"pool":"team","on":true})");
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_EQ(at(*on, "changed"), "true");
  EXPECT_EQ(at(*on, "on"), "true");
  EXPECT_EQ(file(), R"({"groups":[],"all_new":false,"fed":[{"pool":"team","priority":1}]})");
  EXPECT_EQ(at(*feed(R"({"pool":"crit","on":true})"), "changed"), "true");
  EXPECT_NE(file().find(R"({"pool":"crit","priority":2})"), std::string::npos);

  lend_to_team(1'699'999'000);
  Result<Value> off = feed(R"({"pool":"team","on":false})");
  ASSERT_TRUE(off.ok()) << off.message();
  EXPECT_EQ(at(*off, "moved"), "[]");
  EXPECT_TRUE(current().projects[0].shared_accounts.empty());
  const std::vector<std::string> journal = read_balancing_journal(dir_.path());
  ASSERT_EQ(journal.size(), 1u);
  const Value entry = json::read_strict(journal[0]).value();
  EXPECT_EQ(at(entry, "reason"), R"("feed_off")");
  EXPECT_EQ(at(entry, "outcome"), R"("done")");
  EXPECT_EQ(at(entry, "feed"), R"({"priority":0,"ready":0,"want":0})");
  EXPECT_EQ(at(*off, "recent"), "[" + journal[0] + "]");

  Result<Value> again = feed(R"({"pool":"team","on":false})");
  EXPECT_EQ(at(*again, "changed"), "false");
}

TEST_F(FeedSettings, RefusalsWriteNothing) {
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {R"({"grace_minutes":0})", "Give the grace in minutes, from 1 to 240."},
      {R"({"critical_add":["default"]})", "The default group feeds the others, so it cannot be a critical group."},
      {R"({"critical_add":["paid"]})",
       "No group has that id. Run lanternwick project list to see the groups, or name default."},
      {R"({"layers":{"never_move_add":["nobody"]}})", "Name an account here by its id to keep it from ever being moved."},
      {R"({"critical_add":["crit"],"layers":{"track_add":["crit"]}})",
       "A group is either critical or a critical track, not both: name it in one of the two."},
      {R"({"layers":{"runway_minutes":721}})", "Give the runway in minutes, from 0 to 720."},
      {R"({"layers":{"personal_serves_add":["nobody"]}})",
       "Name an organization here by its id (lanternwick org list) for personal seats to serve."},
      {R"({"pool":"team","priority":100})", "Give the priority as a whole number from 1 (highest) to 99."},
      {R"({"ready":11})", "Give the number of ready accounts as a whole number from 1 to 10."},
      {R"({"lookahead_minutes":721})", "Give the look-ahead in minutes, from 0 to 720."},
      {R"({"on":true})", "Name the group whose feed changes."},
      {R"({"pool":"team","on":false,"priority":3})",
       "A group whose feed is turned off has no priority. Turn the feed off without one."},
      {R"({"pool":"default","on":true})", "The default group feeds the others, so it cannot be fed itself."},
      {R"({"pool":"machine_mini","on":true})",
       "No group has that id. Run lanternwick project list to see the groups, or name default."},
      {R"({"pool":"team","priority":3})",
       "That group is not fed from the default group. Turn its feed on first, then set its priority."},
      {R"({"machine_feed":{"machine_add":["bad name"]}})",
       "A machine or group name is 1 to 128 letters, digits and the characters . _ - @ : only."},
      {R"({"machine_feed":{"lease_hours":73}})", "Give the lease in hours, from 1 to 72."},
      {R"({"machine_feed":{"borrower_add":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]}})",
       "That is not a machine's key. Give the key lanternwick settings signer printed on the machine that delegates."},
      {R"({"machine_feed":{"never_add":["Mini"],"machine_add":["mini"]}})",
       "That machine is on the never list. Take it off the never list first."},
      {R"({"machine_feed":{"machine_add":["mini"]}})",
       "Only a machine whose key this machine has proved or trusted (lanternwick machines trust) can be fed."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(feed(c.request)), c.message) << c.request;
  EXPECT_EQ(file(), "(none)");
  // A machine's group may be critical; defaults are stored unset.
  ASSERT_TRUE(feed(R"({"critical_add":["machine_mini"],"ready":2,"lookahead_minutes":0})").ok());
  EXPECT_EQ(file(), R"({"groups":[],"all_new":false,"lookahead_minutes":0,"critical":["machine_mini"]})");
}

TEST_F(FeedSettings, ABorrowerKeyIsKeptUnderTheMachineFeed) {
  const std::string key = std::string(43, 'A') + "=";
  Result<Value> answer = feed(R"({"machine_feed":{"borrower_add":[")" + key + R"("]}})");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "changed"), "true");
  EXPECT_EQ(at(*answer->find("machine_feed"), "borrowers"), "1");
  EXPECT_NE(file().find(R"("machine_feed":{)"), std::string::npos);
  EXPECT_NE(file().find(key), std::string::npos);
}

TEST_F(FeedSettings, ALoanMadeWhileTheFeedWaitsForTheStepLockSurvivesItsSave) {
  auto state = std::make_shared<RuntimeState>(store_, dir_.path());
  ASSERT_TRUE(feed(R"({"pool":"team","on":true})", state).ok());
  StepGuard held = runtime_->block_on(state->step_lock().acquire("balance"));
  Result<Value> answer = Error{"not run"};
  std::atomic<bool> done{false};
  std::thread change_feed([&] {
    answer = feed(R"({"ready":3})", state);
    done = true;
  });
  while (state->step_lock().waiting() == 0 && !done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The feed waits for the lock before it reads the settings.
  EXPECT_FALSE(done);
  // What a loan does under the lock: the settings with its loan, saved and cached.
  BalancingSettings lent = state->balancing().read(dir_.path()).value();
  lent.lent.push_back(Lend{id(2), Provider::claude, "team", "crit", 1'700'000'000, false, std::nullopt});
  ASSERT_TRUE(save_balancing_settings(dir_.path(), lent).ok());
  state->balancing().replace(lent);
  { StepGuard release = std::move(held); }
  change_feed.join();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_NE(file().find(id(2)), std::string::npos);
  EXPECT_NE(file().find(R"("ready":3)"), std::string::npos);
}

// The attention list tells of the feed's recent runway loans; a day later they are no news.
TEST_F(FeedSettings, ARecentRunwayLoanIsAnAttentionItemForADay) {
  std::string shown;
  const auto items = [&] {
    Result<Value> answer = runtime_->block_on(
        execute_operation(parse_operation(R"({"operation":"attention"})").value(), store_, dir_.path(), nullptr));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.message());
    shown = answer.ok() ? json::write_value(*answer) : "";
    return answer.ok() ? testing::objects_with_reason(*answer, "feed_moved") : std::vector<Value>();
  };
  const int64_t now = clock_.unix_now_secs();
  for (const int64_t age : {int64_t{3600}, int64_t{86'400}}) {
    BalancingSettings settings;
    settings.lent.push_back(Lend{id(1), Provider::claude, "default", "team", now - age, true, "runway"});
    ASSERT_TRUE(save_balancing_settings(dir_.path(), settings).ok());
    const std::vector<Value> found = items();
    if (age == 3600) {
      ASSERT_EQ(found.size(), 1u) << shown;
      EXPECT_EQ(at(found[0], "kind"), R"("runway")");
      EXPECT_EQ(at(found[0], "since"), std::to_string(now - age));
      EXPECT_EQ(at(found[0], "pool"), R"("team")");
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

// A loan of the feed that is not for the runway is told only when a personal account serves a
// group of an organization the owner let personal accounts serve.
TEST(FeedNotices, PersonalLoansToAnOrganizationsGroup) {
  Snapshot snapshot;
  Organization org;
  org.id = "org1";
  org.name = "Acme";
  snapshot.organizations = {org};
  Project team = testing::group("team", "/work/team");
  team.organizations = {"org1"};
  snapshot.projects = {team, testing::group("plain", "/work/plain")};
  snapshot.accounts = {testing::account(1, "default")};
  const int64_t now = 1'700'000'000;
  BalancingSettings settings;
  settings.lent = {Lend{id(1), Provider::claude, "default", "team", now - 10, true, std::nullopt},
                   Lend{id(1), Provider::claude, "default", "plain", now - 10, true, std::nullopt},
                   Lend{id(1), Provider::claude, "default", "team", now - 10, false, std::nullopt}};
  EXPECT_TRUE(feed_notice_text(settings, snapshot, now, Value()).empty());
  settings.personal_serves = {"org1"};
  const std::vector<Value> notices = feed_notice_text(settings, snapshot, now, Value());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::write_value(notices[0]),
            R"({"account_id":")" + id(1) + R"(","action":{"tool":"lanternwick_feed","window":"none"},)"
            R"("detail":"The feed lent a personal account to a group of an organization the owner named. Nothing to )"
            R"(do: the account comes back by itself.","from":"default","kind":"personal","label":"Account 1",)"
            R"("pool":"team","provider":"claude","reason":"feed_moved","runway_left_minutes":null,"since":1699999990})");
  const Value forecast = json::read_strict(R"({"groups":[{"pool":"team","ready_lasts_until":1700000659}]})").value();
  EXPECT_EQ(json::write_value(*feed_notice_text(settings, snapshot, now, forecast)[0].find("runway_left_minutes")), "10");
}

// A loan's time read back from a damaged settings file may be any 64-bit number: one at the far
// past is more than a day old and tells nothing.
TEST(FeedNotices, ALoanFromTheFarPastIsNoNews) {
  Snapshot snapshot;
  snapshot.projects = {testing::group("team", "/work/team")};
  snapshot.accounts = {testing::account(1, "default")};
  const int64_t now = 1'700'000'000;
  BalancingSettings settings;
  settings.lent = {Lend{id(1), Provider::claude, "default", "team", INT64_MIN, true, "runway"},
                   Lend{id(1), Provider::claude, "default", "team", now - 86'399, true, "runway"}};
  const std::vector<Value> notices = feed_notice_text(settings, snapshot, now, Value());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::write_value(*notices[0].find("since")), std::to_string(now - 86'399));
}

// The group a recalled seat's record names: the stored account's, or "default" once the store holds
// no such account, never a group read earlier.
TEST_F(FeedSettings, ARecalledSeatsGroupIsTheStoredAccountsOrDefault) {
  EXPECT_EQ(account_group_or_default(*store_, id(2)), "team");
  EXPECT_EQ(account_group_or_default(*store_, id(1)), "default");
  EXPECT_EQ(account_group_or_default(*store_, id(9)), "default");
}

}  // namespace
}  // namespace lanternwick
