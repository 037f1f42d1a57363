// The ceiling arms as the executor runs them: on the operator's words a guarded change runs as
// the operator and leaves its loosening record, and a group goes only with its ceilings. Against
// a real store and a real "spend.json".
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/json/json_writer.h"
#include "core/accounts/agent_keys.h"
#include "core/limits/agent_key_guard.h"
#include "core/limits/ceiling_operations.h"
#include "core/limits/spend_file.h"
#include "core/limits/spend_records.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "runtime/operations/operator_words.h"
#include "tests/runtime/monitor/provider_store_test.h"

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
  std::string log_text() { return testing::TempDir::read(dir_.path() / "logs/lanternwick.log"); }
  // The logged lines that hold every one of `parts`.
  size_t logged(std::initializer_list<std::string> parts) {
    std::istringstream lines(log_text());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
    }
    return n;
  }
  bool has_group(const std::string& pool) {
    const Snapshot s = current();
    return std::any_of(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.pool == pool; });
  }
};

TEST_F(CeilingArms, TheOperatorsWordsDoubleACeilingAndLeaveOneLoosening) {
  ASSERT_TRUE(run(R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":5,"by":"cli"})").ok());
  const std::string id =
      open_ceiling_question(dir_.path(), ChainScope::machine(), 500, clock_.unix_now_secs(), 5.25).value().value();
  const std::string answer = R"({"operation":"answer_ceiling","id":")" + id + R"(","answer":"double","by":"cli"})";
  EXPECT_EQ(refused(run(answer)), ceiling_message::kDoubleInWindow);

  const json::Value doubled = on_words(answer).value();
  EXPECT_EQ(doubled.find("ceiling")->find("cents")->as_integer(), 1000);
  EXPECT_EQ(json::write_value(*doubled.find("ceiling")->find("doubled_from")), "5.0");
  const SpendFile file = spend();
  ASSERT_EQ(file.loosened.size(), 1u);
  EXPECT_EQ(file.loosened[0].action, "ceiling_answered");
  EXPECT_EQ(file.loosened[0].decision.instruction, "Raise it, we need the run.");
  EXPECT_EQ(file.questions[0].answered_by, "operator");
  EXPECT_EQ(logged({R"("event":"ceiling_loosened")", R"("action":"ceiling_answered")"}), 1u);

  // Answered once: the second answer fails and records nothing.
  EXPECT_EQ(refused(on_words(answer)), ceiling_message::kNoOpenQuestion);
  EXPECT_EQ(spend().loosened.size(), 1u);
}

TEST_F(CeilingArms, TheWordsAreCheckedAndOpenOnlyTheGuardedChanges) {
  const std::string raise = R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":12,"by":"cli"})";
  ASSERT_TRUE(run(R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":5,"by":"cli"})").ok());
  EXPECT_EQ(refused(run(raise)), ceiling_message::kWindowOnly);
  const std::string bad_words =
      R"({"by":"Operator","instruction":"Raise it.","at":"2023-11-14T22:13:20Z","source":"chat"})";
  EXPECT_EQ(refused(on_words(raise, bad_words)), kCarryOperatorWords);
  EXPECT_EQ(refused(on_words(R"({"operation":"status"})")), kWordsOpenOnly);
  EXPECT_EQ(spend().ceilings[0].cents, 500u);
  EXPECT_TRUE(spend().loosened.empty());

  EXPECT_TRUE(on_words(raise).ok());
  EXPECT_EQ(spend().ceilings[0].cents, 1200u);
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

  ASSERT_TRUE(on_words(remove).ok());
  EXPECT_FALSE(has_group("tok"));
  const SpendFile file = spend();
  ASSERT_EQ(file.ceilings.size(), 1u);
  EXPECT_EQ(file.ceilings[0].scope, ChainScope::workflow(kTask));
  EXPECT_TRUE(file.questions.empty());
  EXPECT_TRUE(file.baselines.empty());
  ASSERT_EQ(file.loosened.size(), 1u);
  EXPECT_EQ(file.loosened[0].action, "group_removed");
  EXPECT_EQ(logged({R"("event":"ceiling")", R"("action":"removed")", R"("scope":"project")"}), 1u) << log_text();
}

TEST_F(CeilingArms, AGroupWhoseOwnKeyACeilingCountsStaysForTheTool) {
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::string("team"), "sk-or-v1-team", std::nullopt).ok());
  write_spend(R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1}]})");
  EXPECT_EQ(refused(run(R"({"operation":"remove_project","pool":"team","by":"mcp"})")), kCeilingCountsKey);
  EXPECT_TRUE(has_group("team"));
  // A group without its own key goes, and the file it has nothing in stays as it was.
  const std::string before = testing::TempDir::read(dir_.path() / kSpendFile);
  ASSERT_TRUE(run(R"({"operation":"remove_project","pool":"tok","by":"cli"})").ok());
  EXPECT_FALSE(has_group("tok"));
  EXPECT_EQ(testing::TempDir::read(dir_.path() / kSpendFile), before);
}

TEST_F(CeilingArms, AnUnreadableSpendFileKeepsEveryGroup) {
  write_spend("{not json");
  EXPECT_EQ(refused(on_words(R"({"operation":"remove_project","pool":"team","by":"cli"})")), kSpendFileUnreadable);
  EXPECT_TRUE(has_group("team"));
}

}  // namespace
}  // namespace lanternwick
