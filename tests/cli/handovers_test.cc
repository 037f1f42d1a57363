// `lanternwick handovers set on|off`: the switch of open hand-overs, here and through the service.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

TEST_F(Tool, HandoversAreSwitchedOnAndOffHereAndThroughTheService) {
  EXPECT_EQ(json::write_value(answer(tool({"--json", "handovers", "set", "on"}))), R"({"enabled":true})");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(data()) / "orvane-handovers"));
  EXPECT_EQ(tool({"handovers", "set", "maybe"}).exit_code, 2);
  auto owner = serve();
  EXPECT_EQ(json::write_value(answer(tool({"--json", "handovers", "set", "off"}))), R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "orvane-handovers"));
  owner->signal(SIGTERM);
  EXPECT_TRUE(owner->wait(testing::kServeEndWait));
  EXPECT_NE(tool({"--help"}).out.find("handovers"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
