// What one executor walk leaves behind: the spend file's last hand-over (only of record texts, at
// most 8 skipped steps, rewritten only when it changed), the walk record and the store event.
#include "core/limits/walk_outcome.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json_writer.h"
#include "core/limits/fallback_walk_records.h"
#include "core/limits/spend_file.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr char kWorkflow[] = "wf_0123456789abcdef";

class WalkOutcome : public testing::StoreTest {
 protected:
  WalkOutcome() { open(); }
  std::string last_handover() {
    const SpendFile spend = load_spend_file(dir_.path()).value();
    return spend.last_handover ? json::write_value(last_handover_value(*spend.last_handover)) : "none";
  }
};

TEST_F(WalkOutcome, KeepsTheFirstEightRefusalsOfRecordText) {
  ExecutorWalkResult result;
  result.outcome = "ceiling_reached";
  for (int i = 0; i < 10; ++i) result.refused.emplace_back(i == 0 ? std::string(70, 'a') : "hermes", "ceiling_reached");
  result.passed_over = result.refused;
  record_walk_outcome(dir_.path(), *store_, kWorkflow, 7, result);
  const SpendFile spend = load_spend_file(dir_.path()).value();
  ASSERT_TRUE(spend.last_handover);
  EXPECT_EQ(spend.last_handover->skipped.size(), 8u);
  EXPECT_EQ(spend.last_handover->skipped[0].agent, std::string(64, 'a'));
  EXPECT_EQ(current().events.back().detail, "failed");
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 1u);

  // Unchanged, the file is not written again.
  const auto written = fs::last_write_time(dir_ / kSpendFile);
  fs::last_write_time(dir_ / kSpendFile, written - std::chrono::hours(1));
  record_walk_outcome(dir_.path(), *store_, kWorkflow, 7, result);
  EXPECT_EQ(fs::last_write_time(dir_ / kSpendFile), written - std::chrono::hours(1));
}

TEST_F(WalkOutcome, LeavesTheLastHandOverAloneForTextsOutsideTheRecordRules) {
  ExecutorWalkResult offered;
  offered.outcome = "offered";
  offered.selected = WalkStep{"codex", testing::id(2)};
  record_walk_outcome(dir_.path(), *store_, kWorkflow, 3, offered);
  const std::string first = last_handover();
  EXPECT_EQ(first, R"({"at":3,"outcome":"offered","skipped":[],"workflow":"wf_0123456789abcdef"})");
  EXPECT_EQ(current().events.back().detail, "offered");

  ExecutorWalkResult spaced;
  spaced.outcome = "every_step_refused";
  spaced.refused = {{"hermes", "two words"}};
  record_walk_outcome(dir_.path(), *store_, kWorkflow, 4, spaced);
  spaced.refused = {};
  record_walk_outcome(dir_.path(), *store_, "workflow-9", 5, spaced);
  EXPECT_EQ(last_handover(), first);
  // The walk records and the store events are written all the same.
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).size(), 3u);
  EXPECT_EQ(read_fallback_walks(dir_.path(), 20).front().selected->account_id, testing::id(2));
  EXPECT_EQ(current().events.back().detail, "failed");
}

}  // namespace
}  // namespace lanternwick
