#include "core/agents/launch_refusals.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

TEST(LaunchRefusals, TheSummaryCarriesTheReasonsSentence) {
  EXPECT_EQ(json::write_value(launch_summary_json("codex", "at_capacity", std::nullopt)),
            R"({"account_id":null,"agent":"codex","detail":null,"launch_id":null,"message":"This computer runs as )"
            R"(many coding sessions as its limit allows. The run waits until one ends.","reason":"at_capacity",)"
            R"("state":"refused"})");
  EXPECT_EQ(json::write_value(launch_summary_json(std::nullopt, "target_refused", "exit 3")),
            R"({"account_id":null,"agent":null,"detail":"exit 3","launch_id":null,"message":"The other machine )"
            R"(refused the run before its agent started. Its own sentence is in detail.","reason":"target_refused",)"
            R"("state":"refused"})");
  EXPECT_EQ(explain_no_default_agent("something_else"),
            "The workflow's hand-over is not waiting for this session, so nothing started.");
}

}  // namespace
}  // namespace lanternwick
