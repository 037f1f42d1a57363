// Taking waiting hand-over offers from a real data folder: one taker wins, a paid offer waits for
// the paid-start lock and an unpaid one does not, and a subscriptions-only group keeps paid work
// out.
#include "runtime/handlers/handover_take.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/sessions/launch_records.h"
#include "runtime/sessions/handover_ask.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

class HandoverTake : public testing::ProviderStoreTest {
 protected:
  HandoverTake() : openrouter_("LANTERNWICK_OPENROUTER_BASE", fake_->base_url() + "/api/v1") {
    work_ = fs::canonical(dir_.path()).parent_path() / (dir_.path().filename().string() + "-work");
    fs::create_directories(work_);
    EXPECT_TRUE(change([&](Snapshot& s) { s.projects.push_back(testing::group("g", work_.string())); }).ok());
    state_ = std::make_shared<RuntimeState>(store_, dir_.path());
  }
  ~HandoverTake() override { fs::remove_all(work_); }

  // A waiting offer on `account` (an agent name or an account id) for `agent`.
  std::string offer(const std::string& n, const std::string& agent, const std::string& account) {
    HandoverOffer o;
    o.id = "ho-00000000000" + n;
    o.workflow = "wf_0123456789abcdef";
    o.agent = agent;
    o.dir = work_.string();
    o.script = dir_.write("session-" + n + ".command", "#!/bin/sh\nrm -f .launch-pending\nexec 'claude'\n").string();
    o.offered_until = "2099-01-01T00:00:00Z";
    o.created_at = 1;
    o.account = account;
    EXPECT_TRUE(write_handover(dir_.path(), o).ok());
    return o.id;
  }
  Result<json::Value> take(const std::string& id, bool ask = false) {
    op::HandoverTake request;
    request.id = id;
    request.ask = ask;
    return runtime_->block_on(handover_take_arm(store_, dir_.path(), state_, request, TaskContext{}));
  }
  std::string outcome(const Result<json::Value>& r) { return r.ok() ? "taken" : r.message(); }

  testing::ScopedEnv openrouter_;
  fs::path work_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(HandoverTake, OneOfTwoTakersWinsAndTheMarkerStays) {
  Account subscription = testing::account(1, "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription); }).ok());
  const std::string id = offer("1", "claude-code", subscription.id);
  std::string first, second;
  std::thread a([&] { first = outcome(take(id)); });
  std::thread b([&] { second = outcome(take(id)); });
  a.join();
  b.join();
  EXPECT_EQ((first == "taken") + (second == "taken"), 1) << first << " / " << second;
  EXPECT_EQ(first == "taken" ? second : first, kHandoverNotWaiting);
  EXPECT_TRUE(fs::exists(dir_.path() / "handovers" / (id + ".taken")));
  EXPECT_FALSE(fs::exists(dir_.path() / "handovers" / (id + ".json")));
}

TEST_F(HandoverTake, AskingFirstIsForClaudeCodeAndCodexOnly) {
  const std::string hermes = offer("2", "hermes", "hermes");
  EXPECT_EQ(outcome(take(hermes, true)), handover_ask_message::kOtherAgent);
  ASSERT_EQ(list_handovers(dir_.path()).size(), 1u);
  Account subscription = testing::account(1, "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription); }).ok());
  const std::string claude = offer("3", "claude-code", subscription.id);
  Result<json::Value> asked = take(claude, true);
  ASSERT_TRUE(asked.ok()) << asked.message();
  EXPECT_EQ(json::write_value(*asked->find("permissions")), R"("ask")");
  EXPECT_EQ(json::write_value(*asked->find("script")), "\"" + (dir_.path() / "launch-ask.command").string() + "\"");
}

// Reading the scripts of an offer taken with permission prompts leaves them runnable: the offer's
// own script stays for a later take or for Terminal, and the ask script is what the taker runs.
TEST_F(HandoverTake, AskingFirstLeavesBothScriptsRunnable) {
  Account subscription = testing::account(1, "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription); }).ok());
  const std::string id = offer("6", "claude-code", subscription.id);
  const fs::path own = dir_.path() / "session-6.command";
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  Result<json::Value> asked = take(id, true);
  ASSERT_TRUE(asked.ok()) << asked.message();
  for (const fs::path& script : {own, dir_.path() / "launch-ask.command"}) {
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all) << script;
  }
}

// Asking first marks the launch the taken script belongs to: its first well-formed export line,
// not an earlier line that only starts like one.
TEST_F(HandoverTake, AskingFirstMarksTheLaunchOfTheTakenScript) {
  Account subscription = testing::account(1, "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription); }).ok());
  for (const char* launch : {"l1", "l2"}) {
    ASSERT_TRUE(write_launch_record(dir_.path(), launch, *json::read_strict(std::string(R"({"launch_id":")") + launch +
                                                                             R"("})"))
                    .ok());
  }
  const std::string id = offer("7", "claude-code", subscription.id);
  dir_.write("session-7.command",
             "#!/bin/sh\nexport LANTERNWICK_LAUNCH_ID='l1';\nexport LANTERNWICK_LAUNCH_ID='l2'\n"
             "rm -f .launch-pending\nexec 'claude'\n");
  Result<json::Value> asked = take(id, true);
  ASSERT_TRUE(asked.ok()) << asked.message();
  const std::optional<json::Value> marked = read_launch_record(dir_.path(), "l2");
  ASSERT_TRUE(marked);
  ASSERT_NE(marked->find("permissions"), nullptr) << json::write_value(*marked);
  EXPECT_EQ(json::write_value(*marked->find("permissions")), R"("ask")");
  const std::optional<json::Value> other = read_launch_record(dir_.path(), "l1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("permissions"), nullptr) << json::write_value(*other);
}

TEST_F(HandoverTake, PaidWorkWaitsForThePaidStartLockAndUnpaidWorkDoesNot) {
  Account subscription = testing::account(1, "g");
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(subscription); }).ok());
  const std::string unpaid = offer("4", "claude-code", subscription.id);
  const std::string paid = offer("5", "hermes", "hermes");
  std::optional<AsyncMutex::Guard> held = state_->paid_start_lock().try_lock();
  ASSERT_TRUE(held);
  const Result<json::Value> taken = take(unpaid);
  ASSERT_EQ(outcome(taken), "taken");
  // The taken record comes with its members sorted, as in any answer.
  std::vector<std::string> keys;
  for (const json::Member& m : taken->find("handover")->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "account_label", "agent", "created_at", "dir", "id",
                                            "offered_until", "script", "workflow"}));
  EXPECT_EQ(outcome(take(paid)), kPaidStartBusy);
  EXPECT_EQ(list_handovers(dir_.path()).size(), 1u);
  held.reset();
  EXPECT_EQ(outcome(take(paid)), "taken");
}

TEST_F(HandoverTake, AWaitForThePaidStartLockTakesItsTurnInTheQueue) {
  AsyncMutex lock;
  std::optional<AsyncMutex::Guard> first = lock.try_lock();
  ASSERT_TRUE(first);
  std::atomic<bool> earlier_got{false}, release_earlier{false}, waited{false}, got{false};
  std::thread earlier([&] {
    AsyncMutex::Guard guard = runtime_->block_on(lock.lock());
    earlier_got = true;
    while (!release_earlier) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (lock.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread taker([&] {
    std::optional<AsyncMutex::Guard> guard = runtime_->block_on(lock_within(lock, std::chrono::minutes(1)));
    got = guard.has_value();
    waited = true;
  });
  // The taker queues behind the earlier waiter instead of looking at the lock from outside.
  while (lock.waiting() < 2 && !waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(waited);
  EXPECT_EQ(lock.waiting(), 2u);
  first.reset();
  while (!earlier_got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release_earlier = true;
  earlier.join();
  taker.join();
  EXPECT_TRUE(got);
}

TEST_F(HandoverTake, ASubscriptionsOnlyGroupRefusesPaidWork) {
  ASSERT_TRUE(change([&](Snapshot& s) { s.subscriptions_only.push_back("g"); }).ok());
  const std::string paid = offer("6", "opencode", "opencode");
  const std::string refused = outcome(take(paid));
  EXPECT_NE(refused.find("subscriptions only"), std::string::npos) << refused;
  EXPECT_EQ(list_handovers(dir_.path()).size(), 1u);
}

TEST_F(HandoverTake, ARefusalOfTheGateLetsTheLockGoAndKeepsTheOffer) {
  const fs::path spend = dir_.write("spend.json", R"({"ceilings":[{"scope":{"kind":"machine"},"cents":100,"set_at":1}]})");
  fs::permissions(spend, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const std::string paid = offer("7", "hermes", "hermes");
  const std::string refused = outcome(take(paid));
  EXPECT_NE(refused, "taken");
  EXPECT_NE(refused, kPaidStartBusy);
  EXPECT_EQ(list_handovers(dir_.path()).size(), 1u);
  EXPECT_TRUE(state_->paid_start_lock().try_lock());
}

// An offer that names no route spends as the accounts of its agent's provider in its folder's
// group do: a key when one of them is an API key or the group has none, nothing when all are
// subscriptions.
TEST(OfferPaidKind, AnOfferWithoutARouteGoesByItsGroupsAccounts) {
  Snapshot s;
  s.projects = {testing::group("g", "/work/g")};
  const Account subscription = testing::account(1, "g");
  const Account key = testing::account(2, "g", Provider::claude, AccountKind::api_key);
  const Account codex = testing::account(3, "g", Provider::codex);
  const Account elsewhere = testing::account(4, "default");
  HandoverOffer offer;
  offer.dir = "/work/g/app";
  const struct {
    const char* name;
    std::string agent;
    std::vector<Account> accounts;
    std::optional<PaidKind> paid;
  } cases[] = {
      {"subscriptions only", "claude-code", {subscription, codex}, std::nullopt},
      {"an API key among them", "claude-code", {subscription, key}, PaidKind::key},
      {"none of the provider", "claude-code", {codex, elsewhere}, PaidKind::key},
      {"the other provider", "codex", {subscription, codex}, std::nullopt},
      {"an agent of no provider", "cursor-cli", {subscription}, PaidKind::key},
  };
  for (const auto& c : cases) {
    s.accounts = c.accounts;
    offer.agent = c.agent;
    EXPECT_EQ(offer_paid_kind(&s, offer), c.paid) << c.name;
    EXPECT_EQ(offer_paid_kind(nullptr, offer), PaidKind::key) << c.name;
  }
  // A folder in no group goes by the accounts of "default".
  offer.dir = "/elsewhere";
  offer.agent = "claude-code";
  s.accounts = {subscription, elsewhere};
  EXPECT_EQ(offer_paid_kind(&s, offer), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
