// Listing, setting, answering and loosening ceilings on a real data folder.
#include "core/limits/ceiling_operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json_writer.h"
#include "core/limits/spend_file.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

class CeilingOperations : public ::testing::Test {
 protected:
  CeilingOperations() {
    Project tokens;
    tokens.pool = "tok";
    tokens.name = "Tokens";
    tokens.tokens = true;
    store_.projects.push_back(tokens);
    Project plain;
    plain.pool = "plain";
    plain.name = "Plain";
    store_.projects.push_back(plain);
  }
  std::string file_text() { return testing::TempDir::read(dir_.path() / "spend.json"); }
  SpendFile file() { return load_spend_file(dir_.path()).value(); }
  Result<std::optional<Ceiling>> set(const ChainScope& scope, std::optional<double> usd, std::string_view by,
                                     int64_t now = kNow) {
    return set_ceiling_command(dir_.path(), store_, scope, usd, by, now);
  }
  void add_question(const ChainScope& scope, uint32_t cents, const std::string& id) {
    SpendFile f = file();
    f.questions.push_back({id, scope, cents, 5.5, kNow, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(write_spend_file(dir_.path(), f).ok());
  }
  Snapshot store_;
  testing::TempDir dir_;
};

TEST(CeilingCents, RoundsTheShortestDecimalForm) {
  const struct {
    double usd;
    std::optional<uint32_t> cents;
  } cases[] = {
      {5, 500},         {0.004, std::nullopt}, {0.005, 1},
      {1000.004, 100000}, {1000.005, std::nullopt}, {1000, 100000},
      {0.015, 2},       {12.345, 1235},        {1.005, 101},        {0, std::nullopt},
      {-1, std::nullopt}, {std::nan(""), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ceiling_cents(c.usd), c.cents) << c.usd;
}

TEST_F(CeilingOperations, SetsTheMachineCeilingInTheExactFileForm) {
  const auto set_one = set(ChainScope::machine(), 5, "cli");
  ASSERT_TRUE(set_one.ok()) << set_one.message();
  // As answers carry it, its keys and its scope's keys in ascending order.
  EXPECT_EQ(json::write_value(ceiling_file_value(**set_one)),
            R"({"cents":500,"scope":{"kind":"machine"},"set_at":1800000000})");
  const auto workflow = set(ChainScope::workflow("wf_0123456789abcdef"), 7, "cli");
  ASSERT_TRUE(workflow.ok()) << workflow.message();
  EXPECT_EQ(json::write_value(ceiling_file_value(**workflow)),
            R"({"cents":700,"scope":{"id":"wf_0123456789abcdef","kind":"workflow"},"set_at":1800000000})");
  EXPECT_EQ(file_text(),
            R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":1800000000},)"
            R"({"scope":{"kind":"workflow","id":"wf_0123456789abcdef"},"cents":700,"set_at":1800000000}],)"
            R"("questions":[],"baselines":[]})");
}

TEST_F(CeilingOperations, OutsideTheWindowOnlyFirstOrLowerCeilings) {
  const ChainScope machine = ChainScope::machine();
  ASSERT_TRUE(set(machine, 10, "cli").ok());
  EXPECT_TRUE(set(machine, 5, "mcp").ok());
  EXPECT_TRUE(set(machine, 5, "cli").ok());
  EXPECT_EQ(set(machine, 12, "cli").message(), ceiling_message::kWindowOnly);
  EXPECT_EQ(set(machine, std::nullopt, "cli").message(), ceiling_message::kWindowOnly);
  EXPECT_EQ(file().ceilings.at(0).cents, 500u);
  // A scope without a ceiling may be cleared from anywhere; the window raises and clears.
  EXPECT_TRUE(set(ChainScope::workflow("wf_0123456789abcdef"), std::nullopt, "cli").ok());
  add_question(machine, 500, "q_0123456789abcdef");
  ASSERT_TRUE(set(machine, 12, "window").ok());
  EXPECT_EQ(file().ceilings.at(0).cents, 1200u);
  EXPECT_TRUE(file().questions.empty());
  ASSERT_TRUE(set(machine, std::nullopt, "window").ok());
  EXPECT_TRUE(file().ceilings.empty());
}

TEST_F(CeilingOperations, RefusesBadAmountsAndScopesWithoutWriting) {
  const struct {
    ChainScope scope;
    std::optional<double> usd;
    const char* message;
  } cases[] = {
      {ChainScope::machine(), 1000.005, ceiling_message::kAmount},
      {ChainScope::machine(), 0, ceiling_message::kAmount},
      {ChainScope::project("no group"), 5, ceiling_message::kNoGroup},
      {ChainScope::project("absent"), 5, ceiling_message::kNoGroup},
      {ChainScope::project("plain"), 5, ceiling_message::kOwnKeyFirst},
      {ChainScope::workflow("wf_12"), 5, ceiling_message::kNotWorkflowId},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.scope, c.usd, "window").message(), c.message);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spend.json"));
  // Clearing a group without its own key passes without the key check; a key makes it settable.
  EXPECT_TRUE(set(ChainScope::project("plain"), std::nullopt, "window").ok());
  store_.agent_keys.push_back(AgentKey{"openrouter", "k", 1, std::string("plain"), std::nullopt});
  EXPECT_TRUE(set(ChainScope::project("plain"), 5, "window").ok());
}

TEST_F(CeilingOperations, CountsGroupCeilingsUpToTheMost) {
  SpendFile f;
  for (int i = 0; i < 63; ++i) {
    Project p;
    p.pool = "g" + std::to_string(i);
    p.tokens = true;
    store_.projects.push_back(p);
    f.ceilings.push_back({ChainScope::project(p.pool), 100, kNow, std::nullopt});
  }
  ASSERT_TRUE(write_spend_file(dir_.path(), f).ok());
  EXPECT_EQ(set(ChainScope::project("tok"), 5, "window").message(), ceiling_message::kGroupCeilings);
  EXPECT_TRUE(set(ChainScope::project("g7"), 5, "window").ok());
}

TEST_F(CeilingOperations, AnswersAQuestionOnce) {
  ASSERT_TRUE(set(ChainScope::machine(), 5, "window").ok());
  add_question(ChainScope::machine(), 500, "q_0123456789abcdef");
  EXPECT_EQ(answer_ceiling_command(dir_.path(), store_, "q_0123456789abcdef", "double", "cli", kNow).message(),
            ceiling_message::kDoubleInWindow);
  const auto doubled = answer_ceiling_command(dir_.path(), store_, "q_0123456789abcdef", "double", "operator", kNow + 5);
  ASSERT_TRUE(doubled.ok()) << doubled.message();
  EXPECT_EQ(json::write_value(*doubled),
            R"({"answer":"double","ceiling":{"active":true,"cents":1000,"doubled_from":5.0,"inactive_reason":null,)"
            R"("scope":{"kind":"machine"},"set_at":1800000005,"usd":10.0}})");
  const SpendFile after = file();
  EXPECT_EQ(after.ceilings.at(0).doubled_from, 500u);
  EXPECT_EQ(after.questions.at(0).answered_by, "operator");
  EXPECT_EQ(answer_ceiling_command(dir_.path(), store_, "q_0123456789abcdef", "keep", "cli", kNow).message(),
            ceiling_message::kNoOpenQuestion);
  // A question of a changed ceiling cannot be answered; one past $1,000 cannot be doubled.
  add_question(ChainScope::machine(), 500, "q_1111111111111111");
  EXPECT_EQ(answer_ceiling_command(dir_.path(), store_, "q_1111111111111111", "keep", "cli", kNow).message(),
            ceiling_message::kNoOpenQuestion);
  ASSERT_TRUE(set(ChainScope::machine(), 600, "window").ok());
  add_question(ChainScope::machine(), 60000, "q_2222222222222222");
  EXPECT_EQ(answer_ceiling_command(dir_.path(), store_, "q_2222222222222222", "double", "window", kNow).message(),
            ceiling_message::kDoublePastMost);
  EXPECT_TRUE(answer_ceiling_command(dir_.path(), store_, "q_2222222222222222", "keep", "cli", kNow).ok());
}

TEST_F(CeilingOperations, ListsCeilingsWithTodaysTokenSpend) {
  const auto empty = ceilings_command(dir_.path(), store_, kNow, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::write_value(*empty),
            R"({"ceilings":[],"last_handover":null,)"
            R"("limits":{"max_usd":1000,"min_remaining_usd":0.5,"min_usd":0.01},"questions":[]})");
  ASSERT_TRUE(set(ChainScope::project("tok"), 1, "window").ok());
  add_question(ChainScope::project("tok"), 100, "q_0123456789abcdef");
  const auto listed = ceilings_command(dir_.path(), store_, kNow, {{"tok", 1'500'000}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(json::write_value(*listed),
            R"({"ceilings":[{"active":true,"cents":100,"doubled_from":null,"inactive_reason":null,"reached":true,)"
            R"("scope":{"kind":"project","pool":"tok"},"set_at":1800000000,"spent_today_usd":1.5,"tokens":true,)"
            R"("usd":1.0}],"last_handover":null,"limits":{"max_usd":1000,"min_remaining_usd":0.5,"min_usd":0.01},)"
            R"("questions":[{"cents":100,"double_usd":2.0,"id":"q_0123456789abcdef","reached_at":1800000000,)"
            R"("scope":{"kind":"project","pool":"tok"},"spent":5.5,"usd":1.0}]})");
}

TEST_F(CeilingOperations, KeepsTheNewestFiveLoosenings) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(record_loosening(dir_.path(), "ceiling_set", {"operator", "raise it", "2026-01-01T00:00:00Z", "chat"},
                                 kNow + i)
                    .ok());
  }
  const SpendFile f = file();
  ASSERT_EQ(f.loosened.size(), 5u);
  EXPECT_EQ(f.loosened.front().at, kNow + 1);
  EXPECT_EQ(f.loosened.back().at, kNow + 5);
}

}  // namespace
}  // namespace lanternwick
