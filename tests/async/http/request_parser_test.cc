#include "async/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <optional>
#include <string>

namespace lanternwick {
namespace {

// Hands `head` to a new parser `piece` bytes at a time, as the server does: the bytes it left are
// handed again with the next ones. The Host flag once the head is read; nothing when it is not.
std::optional<bool> host_flag_after_head(const std::string& head, size_t piece) {
  std::string method;
  std::string target;
  HttpHeaders headers;
  bool host_white_space = false;
  RequestParser parser(method, target, headers, host_white_space);
  std::string pending;
  for (size_t at = 0; at < head.size() && !parser.is_header_done(); at += piece) {
    pending.append(head, at, piece);
    boost::system::error_code ec;
    const size_t used = parse_some(parser, boost::asio::buffer(pending), ec);
    if (ec && ec != boost::beast::http::error::need_more) return std::nullopt;
    pending.erase(0, used);
  }
  if (!parser.is_header_done()) return std::nullopt;
  return host_white_space;
}

TEST(RequestParser, FlagsWhiteSpaceInsideAnyHostValueAsSent) {
  struct Case {
    std::string fields;  // between the request line and the blank line
    bool expected;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:8080\r\n", false},
      {"Host:127.0.0.1:8080\r\n", false},
      {"Host: \t127.0.0.1:8080\r\n", false},  // the separator after the colon
      {"Host: 127.0.0.1:8080 \r\n", true},    // trailing white space, which Beast trims
      {"Host: 127.0.0.1:8080\t\r\n", true},
      {"Host: 127.0.0.1 :8080\r\n", true},
      {"hOsT: a\tb\r\n", true},
      {"X-Host: a b\r\nUser-Agent: a b\r\n", false},
      {"Host: a\r\nUser-Agent: b c \r\n", false},  // the check ends with the Host line
      {"Host: a\r\nHost: b c\r\n", true},
      {"Host: a\r\nHost: b \r\n", true},
      {"Host: a\r\n b\r\n", true},  // folded: Beast joins the lines with a space
      {"Host:\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string head = "GET /a%20b HTTP/1.1\r\n" + c.fields + "\r\n";
    for (size_t piece : {head.size(), size_t{1}}) {
      EXPECT_EQ(host_flag_after_head(head, piece), c.expected) << c.fields << " in pieces of " << piece;
    }
  }
}

// A Host field the parser cannot find in the input it was handed is taken as white-spaced.
TEST(RequestParser, AHostFieldReadOutsideParseSomeIsFlagged) {
  std::string method;
  std::string target;
  HttpHeaders headers;
  bool host_white_space = false;
  RequestParser parser(method, target, headers, host_white_space);
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(parser.is_header_done());
  EXPECT_TRUE(host_white_space);
}

}  // namespace
}  // namespace lanternwick
