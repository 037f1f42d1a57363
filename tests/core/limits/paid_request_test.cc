#include "core/limits/paid_request.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

const std::string kNotice = kPaidRequestNotice;

TEST(PaidRequestNotice, PutsTheNoticeIntoEverySystemForm) {
  struct Case {
    std::string body;
    std::string rewritten;
  } cases[] = {
      {R"({"system":"S","model":"claude-x","max_tokens":10})",
       R"({"max_tokens":10,"model":"paid/m","system":"S\n\n)" + kNotice + R"("})"},
      {R"({"model":"claude-x","system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       R"({"model":"paid/m","system":[{"text":"a","type":"text"},{"text":"b","type":"text"},{"text":")" + kNotice +
           R"(","type":"text"}]})"},
      {R"({"stream":true,"model":"claude-x"})", R"({"model":"paid/m","stream":true,"system":")" + kNotice + R"("})"},
      {R"({"model":"claude-x","system":{"odd":1}})", R"({"model":"paid/m","system":")" + kNotice + R"("})"},
      {R"({"model":"claude-x","system":null,"z":{"b":1.5,"a":[{"y":2,"x":1}]}})",
       R"({"model":"paid/m","system":")" + kNotice + R"(","z":{"a":[{"x":1,"y":2}],"b":1.5}})"},
  };
  for (const auto& c : cases) {
    PaidRequest paid = add_paid_request_notice(c.body, "paid/m");
    EXPECT_EQ(paid.body, c.rewritten) << c.body;
    EXPECT_EQ(paid.model_asked, "claude-x");
    EXPECT_EQ(paid.model_sent, "paid/m");
  }
}

TEST(PaidRequestNotice, BodiesThatCannotCarryIt) {
  for (const char* body : {R"({"model":5})", R"({"messages":[]})", R"(["model"])", "not json", ""}) {
    PaidRequest paid = add_paid_request_notice(body, "paid/m");
    EXPECT_FALSE(paid.body || paid.model_asked || paid.model_sent) << body;
  }
}

}  // namespace
}  // namespace lanternwick
