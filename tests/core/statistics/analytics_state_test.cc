// The saved analytics state: its exact form, and the strict read of what it wrote.
#include "core/statistics/analytics_state.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(AnalyticsStateFile, WritesInOrderAndReadsBackStrictly) {
  AnalyticsState full;
  full.rule = 3;
  full.installed = true;
  full.disclosed_at = 10;
  full.enabled = false;
  full.notice_at = 11;
  full.notice_version = 2;
  full.shown_version = 2;
  full.sent = true;
  full.shared_no = true;
  full.active_day = 19'000;
  full.known = std::map<std::string, KnownAccount>{{"b", {"codex", "oauth"}}, {"a", {"claude", "api_key"}}};
  full.machine_first = true;
  const std::string text = analytics_state_text(full);
  EXPECT_EQ(text,
            R"({"rule":3,"installed":true,"disclosed_at":10,"enabled":false,"notice_at":11,"notice_version":2,)"
            R"("shown_version":2,"sent":true,"shared_no":true,"active_day":19000,)"
            R"("known":{"a":["claude","api_key"],"b":["codex","oauth"]},"machine_first":true})");
  EXPECT_EQ(parse_analytics_state(text).value(), full);
  EXPECT_EQ(analytics_state_text(AnalyticsState{}), R"({"rule":0,"installed":false,"active_day":null,"known":null})");
  EXPECT_EQ(parse_analytics_state(R"({"rule":1,"later":[1]})").value().rule, 1u) << "unknown members are skipped";

  for (const char* bad : {R"({"rule":1,"rule":2})", R"({"enabled":"yes"})", R"({"rule":-1})",
                          R"({"known":{"a":["claude"]}})", R"({"known":{"a":["claude","oauth"],"a":["codex","oauth"]}})",
                          R"([])", R"({"rule":1} x)"}) {
    EXPECT_FALSE(parse_analytics_state(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lanternwick
