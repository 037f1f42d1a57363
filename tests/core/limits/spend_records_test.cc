// The spend file's writer and pruning, and the spend gate's records, on a real data folder.
#include "core/limits/spend_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/limits/spend_file.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kWorkflow[] = "wf_0123456789abcdef";
constexpr int64_t kDay = 86'400;

std::string workflow(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "wf_%016x", n);
  return text;
}

class SpendRecords : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    const auto path = dir_.write("spend.json", text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string file_text() { return testing::TempDir::read(dir_.path() / "spend.json"); }
  SpendFile file() { return load_spend_file(dir_.path()).value(); }
  testing::TempDir dir_;
};

TEST_F(SpendRecords, WritesTheExactFormAndReadsItBack) {
  SpendFile f;
  f.ceilings.push_back({ChainScope::machine(), 500, 7, std::nullopt});
  f.ceilings.push_back({ChainScope::project("team"), 200, 8, 100});
  f.questions.push_back({"q_0123456789abcdef", ChainScope::workflow(kWorkflow), 100, 12.0, 9, "keep", 10, "cli"});
  f.baselines.push_back({kWorkflow, "machine", std::nullopt, 3});
  f.baselines.push_back({workflow(2), "team", 0.5, 4});
  ASSERT_TRUE(write_spend_file(dir_.path(), f).ok());
  EXPECT_EQ(file_text(),
            std::string(R"({"version":1,"ceilings":[{"scope":{"kind":"machine"},"cents":500,"set_at":7},)") +
                R"({"scope":{"kind":"project","pool":"team"},"cents":200,"set_at":8,"doubled_from":100}],)" +
                R"("questions":[{"id":"q_0123456789abcdef","scope":{"kind":"workflow","id":")" + kWorkflow +
                R"("},"cents":100,"spent":12.0,"reached_at":9,"answer":"keep","answered_at":10,"answered_by":"cli"}],)" +
                R"("baselines":[{"workflow":")" + kWorkflow + R"(","key":"machine","usage":null,"at":3},)" +
                R"({"workflow":")" + workflow(2) + R"(","key":"team","usage":0.5,"at":4}]})");
  EXPECT_TRUE(same_spend_file(file(), f));
  // A file that would not read back, or one too large, is never written.
  SpendFile bad = f;
  bad.ceilings[0].cents = 0;
  EXPECT_EQ(write_spend_file(dir_.path(), bad).message(), kSpendFileUnreadable);
  SpendFile full = f;
  full.loosened.assign(2000, Loosened{1, "raise", {std::string(100, 'b'), "x", "y", "z"}});
  EXPECT_EQ(write_spend_file(dir_.path(), full).message(), kSpendFileFull);
  EXPECT_TRUE(same_spend_file(file(), f));
}

TEST_F(SpendRecords, PruningKeepsWhatIsStillCurrent) {
  const int64_t now = 100 * kDay + 5;
  SpendFile f;
  f.ceilings.push_back({ChainScope::project("gone"), 100, 1, std::nullopt});
  f.ceilings.push_back({ChainScope::workflow(workflow(1)), 100, 1, std::nullopt});
  auto open = [](int n, ChainScope scope, int64_t at) {
    char id[19];
    std::snprintf(id, sizeof id, "q_%016x", n);
    return CeilingQuestion{id, std::move(scope), 100, 1.0, at, {}, {}, {}};
  };
  f.questions.push_back(open(1, ChainScope::machine(), 98 * kDay + kDay - 1));  // last second of D-2: dropped
  f.questions.push_back(open(2, ChainScope::machine(), 99 * kDay));             // first second of D-1: stays
  f.questions.push_back(open(3, ChainScope::workflow(kWorkflow), now - 604'800));      // stays
  f.questions.push_back(open(4, ChainScope::workflow(kWorkflow), now - 604'801));      // dropped
  CeilingQuestion answered = open(5, ChainScope::machine(), 1);
  answered.answer = "keep", answered.answered_at = now - 2'592'001, answered.answered_by = "cli";
  f.questions.push_back(answered);  // dropped
  f.questions.push_back(open(6, ChainScope::project("gone"), now));  // dropped only with a group list
  f.questions.push_back(open(7, ChainScope::machine(), INT64_MIN));  // the far past: dropped
  f.questions.push_back(open(8, ChainScope::machine(), -1));         // the day before 1970: dropped
  f.baselines.push_back({workflow(1), "machine", 1.0, 1});   // old, but its task ceiling remains
  f.baselines.push_back({workflow(2), "machine", 1.0, 1});   // old: dropped
  f.baselines.push_back({workflow(3), "gone", 1.0, now});    // dropped only with a group list
  SpendFile without = f;
  prune_spend_file(without, nullptr, now);
  ASSERT_EQ(without.ceilings.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& q : without.questions) ids.push_back(q.id.substr(17));
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "6"}));
  ASSERT_EQ(without.baselines.size(), 2u);
  EXPECT_EQ(without.baselines[0].workflow, workflow(1));

  SpendFile with = f;
  const std::vector<std::string> none;
  prune_spend_file(with, &none, now);
  ASSERT_EQ(with.ceilings.size(), 1u);
  EXPECT_EQ(with.questions.size(), 2u);
  ASSERT_EQ(with.baselines.size(), 1u);
  EXPECT_EQ(with.baselines[0].workflow, workflow(1));
}

TEST_F(SpendRecords, ATaskGetsOneBaselineAndBadInputsTouchNothing) {
  EXPECT_TRUE(record_task_baseline(dir_.path(), kWorkflow, std::nullopt, std::nullopt, 50).value());
  EXPECT_FALSE(record_task_baseline(dir_.path(), kWorkflow, "team", 2.0, 60).value());
  EXPECT_EQ(file_text(), std::string(R"({"version":1,"ceilings":[],"questions":[],"baselines":[{"workflow":")") +
                             kWorkflow + R"(","key":"machine","usage":null,"at":50}]})");
  const std::string before = file_text();
  const struct {
    std::string workflow;
    std::optional<std::string> key;
    std::optional<double> usage;
  } bad[] = {{"not-a-workflow", std::nullopt, 1.0},
             {workflow(2), std::string(65, 'a'), 1.0},
             {workflow(2), std::string(), 1.0},
             {workflow(2), std::string("a/b"), 1.0},
             {workflow(2), std::string("a b"), 1.0},
             {workflow(2), std::nullopt, std::nan("")},
             {workflow(2), std::nullopt, -1.0}};
  for (const auto& c : bad) {
    EXPECT_FALSE(record_task_baseline(dir_.path(), c.workflow, c.key, c.usage, 70).value()) << c.workflow;
  }
  EXPECT_EQ(file_text(), before);
  // Withdrawing needs the very time written.
  EXPECT_FALSE(withdraw_task_baseline(dir_.path(), kWorkflow, std::nullopt, 51).value());
  EXPECT_TRUE(withdraw_task_baseline(dir_.path(), kWorkflow, std::nullopt, 50).value());
  EXPECT_TRUE(file().baselines.empty());
}

TEST_F(SpendRecords, AFullListGivesWayOnlyForTasksWithoutACeiling) {
  const int64_t now = 1000;
  SpendFile f;
  for (int i = 0; i < 256; ++i) f.baselines.push_back({workflow(i), "machine", 1.0, now - 256 + i});
  f.ceilings.push_back({ChainScope::workflow(workflow(0)), 100, 1, std::nullopt});
  ASSERT_TRUE(write_spend_file(dir_.path(), f).ok());
  EXPECT_TRUE(record_task_baseline(dir_.path(), workflow(999), std::nullopt, 1.0, now).value());
  SpendFile after = file();
  ASSERT_EQ(after.baselines.size(), 256u);
  EXPECT_EQ(after.baselines[0].workflow, workflow(0));  // kept: its task has a ceiling
  EXPECT_EQ(after.baselines[1].workflow, workflow(2));  // workflow(1), the oldest without one, made room
  EXPECT_EQ(after.baselines.back().workflow, workflow(999));
}

TEST_F(SpendRecords, AReachedCeilingOpensOneQuestion) {
  auto first = open_ceiling_question(dir_.path(), ChainScope::machine(), 500, 10, 6.0).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 18u);
  EXPECT_EQ((*first)[14], '4');  // the UUID's version digit
  EXPECT_EQ(open_ceiling_question(dir_.path(), ChainScope::machine(), 500, 11, 7.0).value(), first);
  EXPECT_NE(open_ceiling_question(dir_.path(), ChainScope::machine(), 600, 12, 7.0).value(), first);
  auto stored = file().questions;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].spent, 6.0);
  EXPECT_FALSE(stored[0].answer);
  EXPECT_TRUE(open_ceiling_question(dir_.path(), ChainScope::project("t"), 1, 13, -std::numeric_limits<double>::infinity())
                  .value());
  EXPECT_EQ(file().questions.back().spent, 0.0);
}

TEST_F(SpendRecords, SixtyFourOpenGroupQuestionsRefuseATaskQuestion) {
  const int64_t now = 10 * kDay;
  SpendFile f;
  for (int i = 0; i < 64; ++i) {
    char id[19];
    std::snprintf(id, sizeof id, "q_%016x", i);
    f.questions.push_back({id, ChainScope::project("g" + std::to_string(i)), 100, 1.0, now - 64 + i, {}, {}, {}});
  }
  ASSERT_TRUE(write_spend_file(dir_.path(), f).ok());
  EXPECT_EQ(open_ceiling_question(dir_.path(), ChainScope::workflow(kWorkflow), 100, now, 1.0).value(), std::nullopt);
  EXPECT_EQ(file().questions.size(), 64u);
  EXPECT_TRUE(open_ceiling_question(dir_.path(), ChainScope::project("new"), 100, now, 1.0).value());
  auto after = file().questions;
  ASSERT_EQ(after.size(), 64u);
  EXPECT_EQ(after.front().scope.name, "g1");
  EXPECT_EQ(after.back().scope.name, "new");
}

TEST(KeyBinding, TheFolderKeyMustStandAsThePassSawIt) {
  Snapshot snapshot;
  snapshot.projects.push_back(Project{.pool = "team", .name = "Team", .folders = {"/work/team"}});
  PaidStartPass pass{"/work/team/repo", std::nullopt, {FolderKey::Kind::none, {}}};
  EXPECT_TRUE(key_binding_unchanged(pass, snapshot));
  snapshot.agent_keys.push_back(AgentKey{"openrouter", "k1", 1, std::nullopt, std::nullopt});
  EXPECT_FALSE(key_binding_unchanged(pass, snapshot));
  pass.key_at_start = {FolderKey::Kind::machine, {}};
  EXPECT_TRUE(key_binding_unchanged(pass, snapshot));
  snapshot.agent_keys.push_back(AgentKey{"openrouter", "k2", 1, std::string("team"), std::nullopt});
  EXPECT_FALSE(key_binding_unchanged(pass, snapshot));
  pass.key_at_start = {FolderKey::Kind::group, "team"};
  EXPECT_TRUE(key_binding_unchanged(pass, snapshot));
  pass.key_at_start = {FolderKey::Kind::group, "other"};
  EXPECT_FALSE(key_binding_unchanged(pass, snapshot));
}

}  // namespace
}  // namespace lanternwick
