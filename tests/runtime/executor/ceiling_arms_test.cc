// The ceiling arms as the executor runs them: on the operator's words a guarded change runs as
// the operator and leaves its loosening record, and a group goes only with its ceilings. Against
// a real store and a real "spend.json".
#include <gtest/gtest.h>


#include "base/json/json_writer.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/store_accounts.h"
#include "core/balancing/balancing_settings.h"
#include "core/limits/agent_key_guard.h"
#include "core/limits/ceiling_operations.h"
#include "core/limits/spend_file.h"
#include "core/limits/spend_records.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/operator_words.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/process_log.h"

namespace lanternwick {
namespace {

constexpr char kWords[] =
    R"({"by":"operator","instruction":"Raise it, we need the run.","at":"2023-11-14T22:13:20Z","source":"chat"})";
constexpr char kTask[] = "wf_0123456789abcdef";

class CeilingArms : public testing::ProviderStoreTest {
 protected:
  CeilingArms() {
    EXPECT_TRUE(change([](Snapshot& s) {
                  Project tok = testing::group("tok", "/srv/tok");
                  tok.tokens = true;
                  s.projects.push_back(tok);
                  s.projects.push_back(testing::group("team", "/srv/team"));
                }).ok());
  }

  Result<json::Value> run(const std::string& operation_json) {
    auto operation = parse_operation(operation_json);
    EXPECT_TRUE(operation.ok()) << operation_json << ": " << operation.message();
    if (!operation.ok()) return operation.error();
    return runtime_->block_on(execute_operation(std::move(*operation), store_, dir_.path(), nullptr));
  }
  Result<json::Value> on_words(const std::string& inner, const std::string& words = kWords) {
    return run(R"({"operation":"on_operators_word","decision":)" + words + R"(,"inner":)" + inner + "}");
  }
  static std::string refused(const Result<json::Value>& r) { return r.ok() ? "(ok)" : r.message(); }
  SpendFile spend() { return load_spend_file(dir_.path()).value(); }
  void write_spend(const std::string& text) { dir_.write(kSpendFile, text); }
  bool has_group(const std::string& pool) {
    const Snapshot s = current();
    return std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.pool == pool; });
  }
};

TEST_F(CeilingArms, TheOperatorsWordsDoubleACeilingAndLeaveOneLoosening) {
  const Result<json::Value> set = run(R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":5,"by":"cli"})");
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(json::write_value(*set), R"({"ceiling":{"cents":500,"scope":{"kind":"machine"},"set_at":)" +
                                         std::to_string(clock_.unix_now_secs()) + "}}");
  const std::string id =
      open_ceiling_question(dir_.path(), ChainScope::machine(), 500, clock_.unix_now_secs(), 5.25).value().value();
  const uint64_t changes = store_->change_counter();
  const std::string answer = R"({"operation":"answer_ceiling","id":")" + id + R"(","answer":"double","by":"cli"})";
  EXPECT_EQ(refused(run(answer)), ceiling_message::kDoubleInWindow);

  const size_t loosened_before =
      testing::logged_count({R"("event":"ceiling_loosened")", R"("action":"ceiling_answered")"});
  const json::Value doubled = on_words(answer).value();
  EXPECT_EQ(json::write_value(*doubled.find("ceiling")->find("cents")), "1000");
  EXPECT_EQ(json::write_value(*doubled.find("ceiling")->find("doubled_from")), "5.0");
  const SpendFile file = spend();
  ASSERT_EQ(file.loosened.size(), 1u);
  EXPECT_EQ(file.loosened[0].action, "ceiling_answered");
  EXPECT_EQ(file.loosened[0].decision.instruction, "Raise it, we need the run.");
  EXPECT_EQ(file.questions[0].answered_by, "operator");
  EXPECT_EQ(testing::logged_count({R"("event":"ceiling_loosened")", R"("action":"ceiling_answered")"}),
            loosened_before + 1);
  EXPECT_EQ(store_->change_counter(), changes + 1);

  // Answered once: the second answer fails and records nothing.
  EXPECT_EQ(refused(on_words(answer)), ceiling_message::kNoOpenQuestion);
  EXPECT_EQ(spend().loosened.size(), 1u);
}

// A seat change that carries the operator's words for its record has them checked as well, before
// anything is read or recorded, whether or not the words came through `on_operators_word`.
TEST_F(CeilingArms, WordsCarriedByASeatChangeAreChecked) {
  const std::string bad = R"({"by":"agent","instruction":"Move it.","at":"2023-11-14T22:13:20Z","source":"chat"})";
  const std::string changes[] = {
      R"({"operation":"hand_over","id":"a","to":"m","decision":)" + bad + "}",
      R"({"operation":"recall_account","id":"a","from":"m","pool":"p","remote_id":null,"program":null,)"
      R"("remote_data_dir":null,"decision":)" + bad + "}",
      R"({"operation":"send_account","id":"a","to":"m","pool":"p","program":null,"remote_data_dir":null,)"
      R"("decision":)" + bad + "}",
  };
  for (const std::string& change : changes) EXPECT_EQ(refused(run(change)), kCarryOperatorWords) << change;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "seats.jsonl"));
  // Good words reach the operation itself, which then refuses the unknown account.
  const std::string good = R"({"operation":"hand_over","id":"a","to":"m","decision":)" + std::string(kWords) + "}";
  EXPECT_NE(refused(run(good)), kCarryOperatorWords);
}

TEST_F(CeilingArms, TheWordsAreCheckedAndOpenOnlyTheGuardedChanges) {
  const std::string raise = R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":12,"by":"cli"})";
  ASSERT_TRUE(run(R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":5,"by":"cli"})").ok());
  const uint64_t changes = store_->change_counter();
  EXPECT_EQ(refused(run(raise)), ceiling_message::kWindowOnly);
  const std::string bad_words =
      R"({"by":"Operator","instruction":"Raise it.","at":"2023-11-14T22:13:20Z","source":"chat"})";
  EXPECT_EQ(refused(on_words(raise, bad_words)), kCarryOperatorWords);
  EXPECT_EQ(refused(on_words(R"({"operation":"status"})")), kWordsOpenOnly);
  EXPECT_EQ(spend().ceilings[0].cents, 500u);
  EXPECT_TRUE(spend().loosened.empty());
  EXPECT_EQ(store_->change_counter(), changes);

  // Only a change that went through tells the store's readers.
  EXPECT_TRUE(on_words(raise).ok());
  EXPECT_EQ(spend().ceilings[0].cents, 1200u);
  EXPECT_EQ(store_->change_counter(), changes + 1);
  ASSERT_EQ(spend().loosened.size(), 1u);
  EXPECT_EQ(spend().loosened[0].action, "ceiling_set");
}

TEST_F(CeilingArms, AGroupWithACeilingGoesOnlyOnTheWordsAndTakesItsCeilingAlong) {
  const std::string remove = R"({"operation":"remove_project","pool":"tok","by":"cli"})";
  write_spend(std::string(R"({"version":1,"ceilings":[{"scope":{"kind":"project","pool":"tok"},"cents":100,"set_at":1},)") +
              R"({"scope":{"kind":"workflow","id":")" + kTask + R"("},"cents":100,"set_at":1}],)" +
              R"("questions":[{"id":"q_0123456789abcdef","scope":{"kind":"project","pool":"tok"},"cents":100,)" +
              R"("spent":1.5,"reached_at":)" + std::to_string(clock_.unix_now_secs()) + R"(}],)" +
              R"("baselines":[{"workflow":")" + kTask + R"(","key":"tok","at":1}]})");
  ASSERT_TRUE(load_spend_file(dir_.path()).ok()) << load_spend_file(dir_.path()).message();

  EXPECT_EQ(refused(run(remove)), kGroupCeilingGuardsGroup);
  EXPECT_TRUE(has_group("tok"));
  EXPECT_EQ(spend().ceilings.size(), 2u);

  const size_t removed_before =
      testing::logged_count({R"("event":"ceiling")", R"("action":"removed")", R"("scope":"project")"});
  const uint64_t changes = store_->change_counter();
  ASSERT_TRUE(on_words(remove).ok());
  EXPECT_FALSE(has_group("tok"));
  // One for the store's commit, one for the ceilings that left "spend.json".
  EXPECT_EQ(store_->change_counter(), changes + 2);
  const SpendFile file = spend();
  ASSERT_EQ(file.ceilings.size(), 1u);
  EXPECT_EQ(file.ceilings[0].scope, ChainScope::workflow(kTask));
  EXPECT_TRUE(file.questions.empty());
  EXPECT_TRUE(file.baselines.empty());
  ASSERT_EQ(file.loosened.size(), 1u);
  EXPECT_EQ(file.loosened[0].action, "group_removed");
  EXPECT_EQ(testing::logged_count({R"("event":"ceiling")", R"("action":"removed")", R"("scope":"project")"}),
            removed_before + 1);
}

TEST_F(CeilingArms, AGroupWhoseOwnKeyACeilingCountsStaysForTheTool) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::string("team"), "sk-or-v1-team", std::nullopt).ok());
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  EXPECT_EQ(refused(run(R"({"operation":"remove_project","pool":"team","by":"mcp"})")), kCeilingCountsKey);
  EXPECT_TRUE(has_group("team"));
  // A group without its own key goes, and the file it has nothing in stays as it was.
  const std::string before = testing::TempDir::read(dir_.path() / kSpendFile);
  const uint64_t changes = store_->change_counter();
  ASSERT_TRUE(run(R"({"operation":"remove_project","pool":"tok","by":"cli"})").ok());
  EXPECT_EQ(store_->change_counter(), changes + 1);
  EXPECT_FALSE(has_group("tok"));
  EXPECT_EQ(testing::TempDir::read(dir_.path() / kSpendFile), before);
}

TEST_F(CeilingArms, AnUnreadableSpendFileKeepsEveryGroup) {
  write_spend("{not json");
  EXPECT_EQ(refused(on_words(R"({"operation":"remove_project","pool":"team","by":"cli"})")), kSpendFileUnreadable);
  EXPECT_TRUE(has_group("team"));
}

// A saved account whose weekly window is `used` percent spent, read now at one percent an hour.
std::string add_reading(AccountStore& store, ManualClock& clock, const std::string& label, const std::string& pool,
                        double used) {
  SaveAccountRequest request;
  request.label = label;
  request.pool = "default";  // a machine's group takes an account only by a move, put in below
  request.kind = AccountKind::oauth;
  request.credential = testing::oauth("AT-" + label, "RT-" + label, clock.unix_now_secs() + 86400);
  request.identity = ExternalIdentity{"acct-" + label, "org-" + label, label + "@example.com"};
  Result<Account> saved = save_account(store, request);
  EXPECT_TRUE(saved.ok()) << saved.message();
  if (!saved.ok()) return std::string();
  const std::string id = saved->id;
  const int64_t now = clock.unix_now_secs();
  auto guard = lock_store_writes(store).value();
  Snapshot s = clone_snapshot(guard.committed());
  for (Account& a : s.accounts) {
    if (a.id != id) continue;
    Usage u;
    u.windows = {UsageWindow{"seven_day", used, now + 604800 - static_cast<int64_t>(used * 3600)}};
    u.observed_at = now;
    u.used_percent = used;
    u.source = "claude_oauth";
    a.usage = u;
    a.pool = pool;
  }
  // An account sent to another machine is marked as there.
  if (pool.rfind("machine_", 0) == 0) s.elsewhere[id] = now;
  const Status committed = commit_snapshot(guard, std::move(s));
  EXPECT_TRUE(committed.ok()) << committed.message();
  return id;
}

TEST_F(CeilingArms, TheForecastReadsTheBalancingSettingsAndTheOtherMachinesReports) {
  const Status placed = change([](Snapshot& s) {
                Machine m;
                m.name = "studio";
                m.pool = "machine_studio";
                m.created_at = 1;
                s.machines.push_back(m);
                s.projects.push_back(testing::group("plain", "/srv/plain"));
              });
  ASSERT_TRUE(placed.ok()) << placed.message();
  add_reading(*store_, clock_, "Crit", "team", 60);
  const std::string idle = add_reading(*store_, clock_, "Idle", "plain", 10);
  add_reading(*store_, clock_, "Busy", "plain", 70);
  const std::string remote = add_reading(*store_, clock_, "There", "machine_studio", 20);
  dir_.write("balancing.json", R"({"critical":["team"]})");

  auto state_of = [&](const json::Value& report, const std::string& id) {
    for (const json::Value& a : report.find("accounts")->items()) {
      if (a.find("id")->as_string() == id) return a.find("state")->as_string();
    }
    return std::string("(none)");
  };
  json::Value report = run(R"({"operation":"forecast"})").value();
  EXPECT_EQ(json::write_value(*report.find("short")), R"(["team"])");
  EXPECT_EQ(json::write_value(*report.find("suggestions")->items().at(0).find("account_id")), "\"" + idle + "\"");
  EXPECT_EQ(state_of(report, remote), "off");
  dir_.write("remote-usage.json", R"({"machines":{"studio":{"tried_at":1,"as_of":1,"failures":0,"accounts":[)"
                                  R"({"id":")" + remote + R"(","enabled":true}]}}})");
  report = run(R"({"operation":"forecast"})").value();
  EXPECT_EQ(state_of(report, remote), "idle");

  // Settings that cannot be read end the forecast with their own message.
  dir_.write("balancing.json", "{");
  EXPECT_EQ(refused(run(R"({"operation":"forecast"})")), kBalancingUnreadable);
  dir_.write("balancing.json", R"({"critical":["team"]})");

  const std::string attention = json::write_value(run(R"({"operation":"attention"})").value());
  EXPECT_NE(attention.find(R"("reason":"subscription_skew")"), std::string::npos) << attention;
  EXPECT_NE(attention.find(R"("tool":"lanternwick_account_move")"), std::string::npos) << attention;
}

}  // namespace
}  // namespace lanternwick
