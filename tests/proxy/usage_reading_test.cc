#include "proxy/usage_reading.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT

TEST(UsageReading, RetryAfterIsSecondsOrADateAgainstTheAnswersOwnDate) {
  struct Case {
    std::optional<std::string> retry_after;
    std::optional<std::string> date;
    std::optional<int64_t> wait;
  };
  const Case cases[] = {
      {"120", std::nullopt, 120},
      {" 120 ", std::nullopt, 120},
      {"99999999999999999999", std::nullopt, std::numeric_limits<int64_t>::max()},
      {"Tue, 14 Nov 2023 22:15:20 GMT", std::nullopt, 120},
      {"Tuesday, 14-Nov-23 22:15:20 GMT", std::nullopt, 120},
      {"Tue Nov 14 22:15:20 2023", std::nullopt, 120},
      {"Tue, 14 Nov 2023 22:15:20 GMT", "Tue, 14 Nov 2023 22:14:20 GMT", 60},  // the answer's clock
      {"Tue, 14 Nov 2023 22:00:00 GMT", std::nullopt, 0},                     // already past
      {"soon", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"Tue, 31 Feb 2023 22:15:20 GMT", std::nullopt, std::nullopt},
      {"12\x01", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    if (c.retry_after) headers.add("retry-after", *c.retry_after);
    if (c.date) headers.add("date", *c.date);
    EXPECT_EQ(usage_retry_after(headers, kNow), c.wait) << c.retry_after.value_or("(none)");
  }
}

TEST(UsageReading, ReadsEachProvidersWindowsAndRefusesWhatItCannotRead) {
  struct Case {
    Provider provider;
    std::string body;
    std::string failure;  // empty: read
    double used = 0;
    size_t windows = 0;
  };
  const Case cases[] = {
      {Provider::claude,
       R"({"five_hour":{"utilization":40,"resets_at":"2023-11-15T03:00:00+01:00"},"seven_day":{"utilization":70,"resets_at":null},"seven_day_opus":null})",
       "", 70, 2},
      {Provider::claude, R"({"spend_control":{"utilization":130}})", "", 100, 1},
      {Provider::codex,
       R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_after_seconds":60},"secondary_window":{"used_percent":9,"reset_at":"1700100000"}}})",
       "", 9, 2},
      {Provider::claude, R"({"five_hour":{"utilization":101}})", usage_message::kUnsupported},
      {Provider::claude, R"({"five_hour":{"utilization":"40"}})", usage_message::kUnsupported},
      {Provider::claude, R"({"five_hour":{"utilization":4,"resets_at":"tomorrow"}})", usage_message::kResetUnsupported},
      {Provider::codex, R"({"rate_limit":{}})", usage_message::kNoWindows},
      {Provider::claude, R"({})", usage_message::kNoWindows},
  };
  for (const auto& c : cases) {
    auto body = json::read_strict(c.body);
    ASSERT_TRUE(body.ok()) << c.body;
    auto reading = read_rate_limit_body(c.provider, *body, kNow);
    if (!c.failure.empty()) {
      EXPECT_EQ(reading.message(), c.failure) << c.body;
      continue;
    }
    ASSERT_TRUE(reading.ok()) << c.body << ": " << reading.message();
    EXPECT_EQ(reading->used_percent, c.used) << c.body;
    EXPECT_EQ(reading->windows.size(), c.windows) << c.body;
    EXPECT_EQ(reading->observed_at, kNow);
  }
  auto offset = read_rate_limit_body(Provider::claude, *json::read_strict(R"({"five_hour":{"utilization":1,"resets_at":"2023-11-15T03:00:00+01:00"}})"), kNow);
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->windows[0].resets_at, int64_t{1700013600});
  EXPECT_EQ(offset->source, "claude_oauth");
}

}  // namespace
}  // namespace lanternwick
