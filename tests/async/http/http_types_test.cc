#include "async/http/http_types.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(HostFieldWhiteSpace, FindsWhiteSpaceInsideAnyHostValueOnly) {
  struct Case {
    std::string fields;  // between the request line and the blank line
    bool expected;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:8080\r\n", false},
      {"Host:127.0.0.1:8080\r\n", false},
      {"Host: \t127.0.0.1:8080\r\n", false},  // the separator after the colon
      {"Host: 127.0.0.1:8080 \r\n", true},
      {"Host: 127.0.0.1:8080\t\r\n", true},
      {"Host: 127.0.0.1 :8080\r\n", true},
      {"hOsT: a\tb\r\n", true},
      {"X-Host: a b\r\nUser-Agent: a b\r\n", false},
      {"Host: a\r\nHost: b c\r\n", true},
      {"Host:\r\n", false},
  };
  for (const auto& c : cases) {
    std::string head = "GET /a%20b HTTP/1.1\r\n" + c.fields + "\r\n";
    EXPECT_EQ(host_field_has_white_space(head), c.expected) << c.fields;
  }
}

}  // namespace
}  // namespace lanternwick
