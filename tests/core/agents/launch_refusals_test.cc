#include "core/agents/launch_refusals.h"

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/fixed_env.h"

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

// As the Claude Code of today does: root refuses the flag unless IS_SANDBOX is exactly "1".
TEST(LaunchRefusals, ClaudeRefusesFullAccessAsRootOutsideASandbox) {
  const struct {
    uint32_t uid;
    std::map<std::string, std::string> env;
    bool refused;
  } cases[] = {
      {0, {}, true}, {0, {{"IS_SANDBOX", "true"}}, true}, {0, {{"IS_SANDBOX", "1"}}, false}, {1000, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_refuses_full_access(c.uid, testing::env_with(c.env)), c.refused) << c.uid << " " << c.env.size();
  }
  EXPECT_NE(explain_no_default_agent("root_full_access"), explain_no_default_agent("something_else"));
}

}  // namespace
}  // namespace lanternwick
