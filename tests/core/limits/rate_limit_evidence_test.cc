#include "core/limits/rate_limit_evidence.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

constexpr int64_t kNow = 1'800'000'000;

json::Value parse(std::string_view text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

Result<Usage> claude(std::string_view body) { return read_rate_limit_body(false, parse(body), kNow); }
Result<Usage> codex(std::string_view body) { return read_rate_limit_body(true, parse(body), kNow); }

std::vector<std::string> names(const Usage& usage) {
  std::vector<std::string> out;
  for (const auto& w : usage.windows) out.push_back(w.name);
  return out;
}

HeaderLookup headers(std::map<std::string, std::string> fields) {
  return [fields = std::move(fields)](std::string_view name) -> std::optional<std::string_view> {
    auto it = fields.find(std::string(name));
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

TEST(RateLimitBody, ClaudeTakesMostUsedWindowAndLaterWinsTie) {
  auto one = claude(R"({"five_hour":null,"seven_day":{"utilization":30,"resets_at":1800003600}})");
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(names(*one), std::vector<std::string>{"seven_day"});
  EXPECT_EQ(one->used_percent, 30);
  EXPECT_EQ(one->resets_at, 1800003600);
  EXPECT_EQ(one->source, "claude_oauth");
  EXPECT_EQ(one->observed_at, kNow);

  auto tie = claude(R"({"five_hour":{"utilization":40,"resets_at":"2027-01-15T10:00:00.123+01:00"},
                        "seven_day_opus":{"utilization":40,"resets_at":null}})");
  ASSERT_TRUE(tie.ok()) << tie.message();
  EXPECT_EQ(names(*tie), (std::vector<std::string>{"five_hour", "seven_day_opus"}));
  EXPECT_EQ(tie->windows[0].resets_at, 1800003600);
  EXPECT_EQ(tie->resets_at, std::nullopt) << "the later window of equal use is the reading's";
}

TEST(RateLimitBody, ClaudeBodyReadsOnlyItsFiveWindows) {
  for (const char* spend : {R"({"utilization":130,"resets_at":1800003600})", R"("over")", "[1]"}) {
    auto usage = claude(std::string(R"({"five_hour":{"utilization":20},"spend_control":)") + spend + "}");
    ASSERT_TRUE(usage.ok()) << spend << ": " << usage.message();
    EXPECT_EQ(names(*usage), std::vector<std::string>{"five_hour"}) << spend;
    EXPECT_EQ(usage->used_percent, 20) << spend;
  }
}

TEST(RateLimitBody, RefusesBadWindowsAndResets) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"five_hour":{"utilization":100.5}})", usage_message::kUnsupported},
      {R"({"five_hour":{"utilization":"40"}})", usage_message::kUnsupported},
      {R"({"five_hour":[1]})", usage_message::kUnsupported},
      {R"({"five_hour":{"utilization":4,"resets_at":1799999999}})", usage_message::kResetUnsupported},
      {R"({"five_hour":{"utilization":4,"resets_at":253402300800}})", usage_message::kResetUnsupported},
      {R"({"five_hour":{"utilization":4,"resets_at":1800000100.0}})", usage_message::kResetUnsupported},
      {R"({"five_hour":{"utilization":4,"resets_at":"tomorrow"}})", usage_message::kResetUnsupported},
      {R"({"other":{"utilization":4}})", usage_message::kNoWindows},
      {R"([{"five_hour":{"utilization":4}}])", usage_message::kNoWindows},
      {R"("five_hour")", usage_message::kNoWindows},
      {R"({"spend_control":{"utilization":4,"resets_at":1}})", usage_message::kNoWindows},
  };
  for (const auto& c : cases) {
    auto usage = claude(c.body);
    ASSERT_FALSE(usage.ok()) << c.body;
    EXPECT_EQ(usage.message(), c.message) << c.body;
  }
  EXPECT_EQ(codex("[]").message(), usage_message::kNoWindows);
  EXPECT_EQ(read_rate_limit_body(false, parse(R"({"five_hour":{"utilization":1}})"), 0).message(),
            usage_message::kTimeInvalid);
}

TEST(RateLimitBody, ResetAtForms) {
  struct Case {
    const char* value;
    std::optional<int64_t> at;
  } cases[] = {
      {"1800000000", 1800000000},       {R"("1800000060")", 1800000060}, {R"("+1800000060")", 1800000060},
      {R"("2027-01-15T09:00:00Z")", 1800003600}, {R"("2027-01-15 10:00:00+01:00")", 1800003600},
      {R"("2027-01-15t09:00:00.5z")", 1800003600}, {R"("2027-01-15T09:00:60Z")", 1800003660},
      {R"("2027-02-29T07:00:00Z")", std::nullopt}, {R"("2027-01-15T09:00:00+24:00")", std::nullopt},
      {R"("2027-01-15T09:00:00")", std::nullopt},  {R"("9999-12-31T23:59:59Z")", kLatestResetAt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = parse_reset_at(parse(c.value), kNow);
    EXPECT_EQ(at.ok() ? std::optional<int64_t>(*at) : std::nullopt, c.at) << c.value;
  }
  // One sign at most: with a clock at the epoch only the range check would otherwise catch it.
  EXPECT_TRUE(parse_reset_at(json::Value::string("-0"), 0).ok());
  for (const char* twice : {"+-0", "++0", "-+0"}) {
    auto at = parse_reset_at(json::Value::string(twice), 0);
    ASSERT_FALSE(at.ok()) << twice;
    EXPECT_EQ(at.error().message, "Usage reset unsupported.") << twice;
  }
}

TEST(RateLimitBody, CodexResetAfterSeconds) {
  auto in_an_hour = codex(R"({"rate_limit":{"primary_window":{"used_percent":10,"reset_after_seconds":3600}}})");
  ASSERT_TRUE(in_an_hour.ok()) << in_an_hour.message();
  EXPECT_EQ(in_an_hour->resets_at, kNow + 3600);
  EXPECT_EQ(in_an_hour->source, "codex_oauth");
  for (const char* after : {"-1", "1.5", "\"60\"", "253402300799"}) {
    std::string body = std::string(R"({"rate_limit":{"primary_window":{"used_percent":10,"reset_after_seconds":)") +
                       after + "}}}";
    EXPECT_EQ(codex(body).message(), usage_message::kResetUnsupported) << after;
  }
}

TEST(RateLimitBody, CodexSpendWorkspaceAndLimitWindows) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, double>> windows;
  } cases[] = {
      {R"({"spend_control":{"reached":true}})", {{"spend_limit", 100}}},
      {R"({"spend_control":{"reached":false,"individual_limit":{"used_percent":140}}})", {{"spend_limit", 100}}},
      {R"({"spend_control":{"individual_limit":{"used_percent":-5,"reset_after_seconds":-3}}})", {{"spend_limit", 0}}},
      {R"({"spend_control":{"reached":true,"individual_limit":{"used_percent":20}}})", {{"spend_limit", 100}}},
      {R"({"rate_limit_reached_type":{"type":"workspace_member_credits_depleted"}})", {{"workspace_credits", 100}}},
      {R"({"rate_limit_reached_type":{"type":"workspace_owner_usage_limit_reached"}})",
       {{"workspace_usage_limit", 100}}},
      {R"({"rate_limit_reached_type":{"type":"rate_limit_reached"}})", {{"limit_reached", 100}}},
      {R"({"rate_limit":{"allowed":false,"primary_window":{"used_percent":100}}})", {{"primary", 100}}},
      {R"({"rate_limit":{"allowed":false,"primary_window":{"used_percent":99}}})",
       {{"primary", 99}, {"limit_reached", 100}}},
      {R"({"rate_limit":{"limit_reached":true,"secondary_window":{"used_percent":5}}})",
       {{"secondary", 5}, {"limit_reached", 100}}},
  };
  for (const auto& c : cases) {
    auto usage = codex(c.body);
    ASSERT_TRUE(usage.ok()) << c.body << ": " << usage.message();
    std::vector<std::pair<std::string, double>> got;
    for (const auto& w : usage->windows) got.emplace_back(w.name, w.used_percent);
    EXPECT_EQ(got, c.windows) << c.body;
  }
}

TEST(RateLimitBody, CodexMeteredFeaturesAreCleanedSortedAndCapped) {
  auto usage = codex(R"({"rate_limit":{"primary_window":{"used_percent":1}},"additional_rate_limits":[
      {"metered_feature":"Zeta","rate_limit":{"primary_window":{"used_percent":3}}},
      {"metered_feature":"Code Review!","rate_limit":{"primary_window":{"used_percent":2},
                                                      "secondary_window":{"used_percent":4}}},
      {"metered_feature":"___","rate_limit":{"primary_window":{"used_percent":9}}},
      {"metered_feature":"bad","rate_limit":{"primary_window":{"used_percent":101}}},
      {"metered_feature":7}]})");
  ASSERT_TRUE(usage.ok()) << usage.message();
  EXPECT_EQ(names(*usage), (std::vector<std::string>{"primary", "feature_code_review_primary",
                                                     "feature_code_review_secondary", "feature_zeta_primary"}));

  // With fifteen windows already there, one feature window still fits.
  std::string many = R"({"rate_limit":{"primary_window":{"used_percent":1}},"additional_rate_limits":[)";
  for (int i = 0; i < 14; ++i) {
    many += std::string(i ? "," : "") + R"({"metered_feature":"f)" + std::to_string(100 + i) +
            R"(","rate_limit":{"primary_window":{"used_percent":1}}})";
  }
  many += R"(]})";
  auto capped = codex(many);
  ASSERT_TRUE(capped.ok()) << capped.message();
  EXPECT_EQ(capped->windows.size(), 13u) << "one main window and at most twelve feature windows";
  EXPECT_TRUE(is_valid_usage(*capped));
}

TEST(RateLimitHeaders, ReadsUnifiedWindows) {
  auto only_5h = usage_from_rate_limit_headers(headers({{"anthropic-ratelimit-unified-5h-utilization", "0.42"}}), kNow);
  ASSERT_TRUE(only_5h);
  EXPECT_EQ(only_5h->windows.size(), 1u);
  EXPECT_DOUBLE_EQ(only_5h->used_percent, 42);
  EXPECT_EQ(only_5h->resets_at, std::nullopt);
  EXPECT_EQ(only_5h->source, "response_headers");

  auto both = usage_from_rate_limit_headers(headers({{"anthropic-ratelimit-unified-5h-utilization", "0.2"},
                                                     {"anthropic-ratelimit-unified-5h-reset", "1800000600"},
                                                     {"anthropic-ratelimit-unified-7d-utilization", "0.9"},
                                                     {"anthropic-ratelimit-unified-7d-reset", "1800600000"}}),
                                            kNow);
  ASSERT_TRUE(both);
  EXPECT_EQ(names(*both), (std::vector<std::string>{"five_hour", "seven_day"}));
  EXPECT_DOUBLE_EQ(both->used_percent, 90);
  EXPECT_EQ(both->resets_at, 1800600000);
  EXPECT_TRUE(is_valid_usage(*both));

  auto seven_only = usage_from_rate_limit_headers(headers({{"anthropic-ratelimit-unified-7d-utilization", "0"}}), kNow);
  ASSERT_TRUE(seven_only);
  EXPECT_EQ(names(*seven_only), std::vector<std::string>{"seven_day"});
}

TEST(RateLimitHeaders, AnyBadHeaderGivesNoReading) {
  const std::map<std::string, std::string> bad[] = {
      {{"anthropic-ratelimit-unified-5h-utilization", "1.2"}},
      {{"anthropic-ratelimit-unified-5h-utilization", "-0.1"}},
      {{"anthropic-ratelimit-unified-5h-utilization", "half"}},
      {{"anthropic-ratelimit-unified-5h-utilization", ""}},
      {{"anthropic-ratelimit-unified-5h-utilization", "0.5"}, {"anthropic-ratelimit-unified-5h-reset", "1"}},
      {{"anthropic-ratelimit-unified-5h-utilization", "0.5"},
       {"anthropic-ratelimit-unified-7d-utilization", "0.5\x01"}},
      {},
  };
  for (const auto& fields : bad) EXPECT_FALSE(usage_from_rate_limit_headers(headers(fields), kNow));
}

TEST(RetryAfter, SecondsAndDates) {
  struct Case {
    std::map<std::string, std::string> fields;
    std::optional<int64_t> wait;
  } cases[] = {
      {{{"retry-after", "120"}}, 120},
      {{{"retry-after", " 7 "}}, 7},
      {{{"retry-after", "99999999999999999999"}}, std::numeric_limits<int64_t>::max()},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"retry-after", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 30},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"retry-after", "Sunday, 06-Nov-94 08:49:40 GMT"}}, 3},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"retry-after", "Sun Nov  6 08:49:47 1994"}}, 10},
      {{{"retry-after", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 0},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "-5"}}, std::nullopt},
      {{{"retry-after", "12\x01"}}, std::nullopt},
      {{{"retry-after", "Sun, 31 Feb 1994 08:50:07 GMT"}}, std::nullopt},
      {{{"date", " Sun, 06 Nov 1994 08:49:37 GMT "}, {"retry-after", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 30},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_seconds(headers(c.fields), kNow), c.wait)
        << (c.fields.count("retry-after") ? c.fields.at("retry-after") : "(none)");
  }
  // The wait saturates rather than wrapping when the reference lies far away.
  EXPECT_EQ(retry_after_seconds(headers({{"retry-after", "Sun, 06 Nov 1994 08:50:07 GMT"}}),
                                std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::max());
}

TEST(HttpDate, ThreeFormsAndNothingElse) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parse_http_date("Thursday, 01-Jan-26 00:00:00 GMT"), 1767225600);
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "1994-11-06T08:49:37Z", ""}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lanternwick
