// The `continuity` operation through the executor, and the notices the health answer takes from
// "continuity.json": the owner's seat question and the steps continuity holds back.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "core/continuity/continuity_state.h"
#include "runtime/executor/executor.h"
#include "runtime/operations/operation_json.h"
#include "tests/runtime/monitor/provider_store_test.h"
#include "tests/support/json_search.h"

namespace lanternwick {
namespace {

class ContinuityArm : public testing::ProviderStoreTest {
 protected:
  Result<json::Value> run(const std::string& operation) {
    auto parsed = parse_operation(operation);
    EXPECT_TRUE(parsed.ok()) << operation;
    if (!parsed.ok()) return parsed.error();
    return runtime_->block_on(execute_operation(std::move(*parsed), store_, dir_.path(), nullptr));
  }
  std::vector<json::Value> items_of(const std::string& reason) {
    Result<json::Value> answer = run(R"({"operation":"attention"})");
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.message());
    return answer.ok() ? testing::objects_with_reason(*answer, reason) : std::vector<json::Value>();
  }
};

TEST_F(ContinuityArm, AnswersTheReportAndRefusesAForeignRequest) {
  Result<json::Value> report = run(R"({"operation":"continuity"})");
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(json::write_value(*report->find("rules")->find("return_quiet_seconds")), "7200");
  Result<json::Value> refused =
      run(R"({"operation":"continuity","request":{"schema":"other","session":{"group":"a"},"seats":[]}})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "The request is not a continuity-request/0 document: it needs schema, session.group and seats.");
}

TEST_F(ContinuityArm, HoldsAndTheOwnerTaskBecomeNotices) {
  EXPECT_TRUE(items_of("continuity_held").empty());
  continuity::State state;
  state.owner_task = continuity::OwnerTask{"t-1", 100, {json::Value::string("b")}, "No new seats; the plan stretches to the resets."};
  state.holds.push_back(continuity::OpenHold{"b", continuity::Rung::move, "move_not_driven", 300, "x", "m1",
                                             std::nullopt, "LW-663 stage 5b: the borrower's pass"});
  state.holds.push_back(continuity::OpenHold{"a", continuity::Rung::engine, "engine_not_driven", 200, std::nullopt,
                                             std::nullopt, "codex", "LW-802"});
  ASSERT_TRUE(continuity::save_continuity_state(dir_.path(), state).ok());
  const std::vector<json::Value> held = items_of("continuity_held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(json::write_value(*held[0].find("pools")), R"(["a","b"])");
  EXPECT_EQ(json::write_value(*held[0].find("since")), "200");
  EXPECT_EQ(json::write_value(*held[0].find("count")), "2");
  const std::vector<json::Value> short_seats = items_of("seats_short");
  ASSERT_EQ(short_seats.size(), 1u);
  EXPECT_EQ(short_seats[0].find("task_id")->as_string(), "t-1");
}

}  // namespace
}  // namespace lanternwick
