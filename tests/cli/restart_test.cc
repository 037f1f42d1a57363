// Restart waves through the tool without a running service: the plan of a computer with no
// session, the apply that needs the service, and the status and cancel that run here.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

class RestartTool : public Tool {
 protected:
  RestartTool() { extra_env_["CLAUDE_CONFIG_DIR"] = (dir_ / "home" / ".claude").string(); }
};

TEST_F(RestartTool, PlanRunsHereAndApplyNeedsTheService) {
  const json::Value plan = answer(tool({"--json", "sessions", "restart", "plan"}));
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(json::write_value(*plan.find("digest")), "\"" + sha256_hex("caller|") + "\"");
  EXPECT_EQ(json::write_value(*plan.find("restart")), "[]");
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_apply","digest":")" + sha256_hex("caller|") +
                    R"(","reason":"new skills"})"),
            "Start the desktop app or 'lanternwick serve' first: the restart wave runs in it.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "restarts" / "waves.lock"));
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_status"})"), "No restart wave has run on this computer.\n");
  EXPECT_EQ(refusal(R"({"operation":"sessions_restart_cancel","wave":"w1"})"),
            "No restart wave has run on this computer.\n");
  EXPECT_NE(tool({"sessions", "restart", "--help"}).out.find("plan"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
