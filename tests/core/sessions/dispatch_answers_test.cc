// The dispatch's answers as the caller reads them, from hand-written admission refusals.
#include "core/sessions/dispatch_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

json::Value doc(const std::string& text) { return json::read_strict(text).value(); }
std::string out(const json::Value& v) { return json::write_value(v); }

TEST(DispatchAnswers, RunningWokenStartedAndWaiting) {
  EXPECT_EQ(out(running_dispatch_answer("L", doc(R"({"provider":"openai","account_id":"a"})"))),
            R"({"account_id":"a","agent":"claude-code","launch_id":"L","state":"running"})");
  EXPECT_EQ(out(running_dispatch_answer("L", doc(R"({"provider":"codex"})"))),
            R"({"account_id":null,"agent":"codex","launch_id":"L","state":"running"})");
  EXPECT_EQ(out(woken_dispatch_answer(doc("{}"))),
            R"({"account_id":null,"agent":"claude-code","launch_id":null,"state":"started","stoppable":false,"woke":"parked"})");
  EXPECT_EQ(out(started_dispatch_answer("L", "codex", "a")),
            R"({"account_id":"a","agent":"codex","launch_id":"L","state":"started"})");
  EXPECT_EQ(out(queued_dispatch_answer("claude-code", doc(R"({"reason":7,"ticket":"t","cap":4,"other":1})"))),
            R"({"account_id":null,"agent":"claude-code","board_share":null,"cap":4,"expires_at":null,"lane":null,)"
            R"("launch_id":null,"position":null,"reason":"at_capacity","request_id":null,"state":"waiting","ticket":"t","used":null})");
}

TEST(DispatchAnswers, AtCapacityRefusalsCarryWhatTheAdmissionSaid) {
  const std::string head = R"({"account_id":null,"agent":"claude-code",)";
  EXPECT_EQ(out(disk_low_dispatch_refusal("claude-code", doc(R"({"reason":"disk_low","free_gb":1.5,"floor_gb":14,"lane":"x"})"),
                                          std::nullopt, std::nullopt)),
            head + R"("detail":"This computer's disk has 1.5 GB free, under its 14 GB floor, so no session starts by )"
                   R"(itself. Free some space; the start is tried again on the next pass.","floor_gb":14,"free_gb":1.5,)"
                   R"("lane":null,"launch_id":null,"message":"This computer runs as many coding sessions as its limit )"
                   R"(allows. The run waits until one ends.","reason":"at_capacity","state":"refused","why":"disk_low"})");
  const json::Value group = group_capacity_dispatch_refusal(
      "claude-code", doc(R"({"reason":"group_at_capacity","group":"g","group_used":2,"group_cap":2,"board_lane":"orvane"})"),
      std::vector<std::string>{"box"});
  EXPECT_EQ(out(*group.find("detail")),
            R"("At capacity: this folder's group runs as many coding sessions as its limit allows. The start waits )"
            R"(until one of them ends. Group g: 2 of 2.")");
  EXPECT_EQ(out(*group.find("lane")), R"("orvane")");
  EXPECT_EQ(out(*group.find("overflow")), R"({"machines":["box"],"taken":false})");
  const json::Value board = board_capacity_dispatch_refusal(
      "codex", doc(R"({"used":3,"cap":3,"board_used":1,"board_share":1,"lane":"orvane"})"), std::nullopt);
  EXPECT_EQ(out(board),
            R"({"account_id":null,"agent":"codex","board_share":1,"board_share_from":null,"board_used":1,"cap":3,)"
            R"("detail":null,"lane":"orvane","launch_id":null,"message":"This computer runs as many coding sessions )"
            R"(as its limit allows. The run waits until one ends.","reason":"at_capacity","state":"refused","used":3})");
  EXPECT_EQ(board.find("overflow"), nullptr);
  EXPECT_EQ(out(*live_session_refusal("claude-code").find("why")), R"("live_session")");
  EXPECT_EQ(agent_family_name("claude-code"), "claude");
  EXPECT_EQ(agent_family_name("hermes"), "other");
}

}  // namespace
}  // namespace lanternwick
