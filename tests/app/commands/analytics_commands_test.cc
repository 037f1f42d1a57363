// The window's analytics switch, through the real account service with and without analytics.
#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"
#include "tests/support/scoped_env.h"

namespace lanternwick {
namespace {

using AnalyticsCommands = testing::AppFixture;

TEST_F(AnalyticsCommands, AServiceWithoutAnalyticsAnswersTheUnavailableStatus) {
  testing::ScopedEnv key("LANTERNWICK_ANALYTICS_KEY", std::nullopt);
  EXPECT_EQ(call("set_analytics").code(), kInvalidArgsCode);
  EXPECT_EQ(boots_.load(), 0);
  const std::string unavailable = R"({"available":false,"enabled":false,"notice_pending":false})";
  EXPECT_EQ(call("analytics_status").text(), unavailable);
  EXPECT_EQ(call("analytics_notice_shown").text(), unavailable);
  EXPECT_EQ(call("analytics_notice_seen").text(), unavailable);
  EXPECT_EQ(call("set_analytics", R"({"enabled":true})").text(), "Usage analytics are available in the installed app only.");
}

TEST_F(AnalyticsCommands, TheNoticeAndTheSwitchChangeTheStatus) {
  testing::ScopedEnv base("LANTERNWICK_ANALYTICS_BASE", "http://127.0.0.1:9");
  testing::ScopedEnv key("LANTERNWICK_ANALYTICS_KEY", "test-app-key");
  auto status = call("analytics_status");
  ASSERT_TRUE(status.answer.ok()) << status.text();
  EXPECT_EQ(json::write_value(*status.answer->find("available")), "true") << status.text();
  EXPECT_EQ(json::write_value(*status.answer->find("notice_pending")), "true") << status.text();
  EXPECT_EQ(json::write_value(*status.answer->find("held")), R"("notice")") << status.text();

  auto shown = call("analytics_notice_shown");
  EXPECT_EQ(json::write_value(*shown.answer->find("held")), "null") << shown.text();
  EXPECT_EQ(json::write_value(*shown.answer->find("notice_pending")), "true") << shown.text();
  auto seen = call("analytics_notice_seen");
  EXPECT_EQ(json::write_value(*seen.answer->find("notice_pending")), "false") << seen.text();

  auto off = call("set_analytics", R"({"enabled":false})");
  EXPECT_EQ(json::write_value(*off.answer->find("enabled")), "false") << off.text();
  EXPECT_EQ(json::write_value(*off.answer->find("sending")), "false") << off.text();
  EXPECT_EQ(json::write_value(*call("analytics_status").answer->find("enabled")), "false");
}

}  // namespace
}  // namespace lanternwick
