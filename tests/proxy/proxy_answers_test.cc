#include "proxy/proxy_answers.h"

#include <gtest/gtest.h>

#include "proxy/proxy_server.h"

namespace lanternwick {
namespace {

TEST(ProxyErrorAnswer, JsonBodyWithEscapedMessage) {
  HttpResponse answer = proxy_error_answer(403, proxy_message::kLocalClientsOnly);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.headers.first("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})");
  EXPECT_EQ(proxy_error_answer(502, "a \"quoted\"\nline").body,
            R"({"error":{"message":"a \"quoted\"\nline","type":"lanternwick_error"}})");
}

TEST(AnswerHeaders, KeepsOnlyTheAllowListMinusConnectionNames) {
  HttpHeaders upstream{{"Content-Type", "text/event-stream"},
                       {"anthropic-ratelimit-unified-5h-utilization", "0.4"},
                       {"X-RateLimit-Remaining-Requests", "9"},
                       {"set-cookie", "a=b"},
                       {"server", "fake"},
                       {"content-length", "12"},
                       {"retry-after", "5"},
                       {"request-id", "r1"},
                       {"request-id", "r2"},
                       {"x-should-retry", "true"},
                       {"connection", "keep-alive, Retry-After"},
                       {"connection", "x-should-retry"}};
  auto kept = answer_headers_for_agent(upstream);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fields(), (std::vector<HttpField>{{"Content-Type", "text/event-stream"},
                                                    {"anthropic-ratelimit-unified-5h-utilization", "0.4"},
                                                    {"X-RateLimit-Remaining-Requests", "9"},
                                                    {"request-id", "r1"},
                                                    {"request-id", "r2"}}));
}

TEST(AnswerHeaders, ControlByteInAKeptHeaderMakesTheAnswerInvalid) {
  EXPECT_FALSE(answer_headers_for_agent(HttpHeaders{{"request-id", "a\r\nset-cookie: x"}}));
  EXPECT_TRUE(answer_headers_for_agent(HttpHeaders{{"server", "a\r\nb"}})) << "a dropped header does not matter";
}

TEST(AnswerEvidence, ReadsHeadersWhateverTheirCase) {
  HttpHeaders headers{{"Anthropic-Ratelimit-Unified-7d-Utilization", "0.5"}, {"Retry-After", "12"}};
  auto usage = usage_from_response_headers(headers, 1'800'000'000);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows.at(0).name, "seven_day");
  EXPECT_EQ(retry_after_seconds(headers, 1'800'000'000), 12);
}

}  // namespace
}  // namespace lanternwick
