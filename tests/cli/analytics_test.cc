// `lanternwick analytics` through the running service with an endpoint and key configured, and
// without either.
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

using testing::Tool;

std::string members(const json::Value& answer, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* key : keys) {
    const json::Value* v = answer.find(key);
    out += std::string(key) + "=" + (v ? json::write_value(*v) : "absent") + " ";
  }
  return out;
}

TEST_F(Tool, AnalyticsAreReadAndSwitchedThroughTheService) {
  // Nothing listens there: a flush that starts fails without reaching anything.
  extra_env_["LANTERNWICK_ANALYTICS_BASE"] = "http://127.0.0.1:9";
  extra_env_["LANTERNWICK_ANALYTICS_KEY"] = "test-app-key";
  auto owner = serve();
  // (The service's first pass may already have made the installation record, so its id is not
  // pinned here.)
  const auto keys = {"available", "notice_pending", "held", "sending"};
  EXPECT_EQ(members(answer(tool({"--json", "analytics"})), keys),
            "available=true notice_pending=true held=\"notice\" sending=false ");
  EXPECT_EQ(members(answer(tool({"--json", "analytics", "--enabled", "true"})), {"notice_pending", "held", "sending"}),
            "notice_pending=false held=null sending=true ");
  owner->signal(SIGTERM);
  owner->wait();
  EXPECT_EQ(log().find("test-app-key"), std::string::npos);
}

TEST_F(Tool, AnalyticsWithoutAnEndpointAreTheInstalledAppsOnly) {
  EXPECT_EQ(json::write_value(answer(tool({"--json", "analytics"}))),
            R"({"available":false,"enabled":false,"notice_pending":false})");
  auto refused = tool({"analytics", "--enabled", "true"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Usage analytics are available in the installed app only.\n");
  auto help = tool({"--help"});
  EXPECT_NE(help.out.find("analytics"), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
