#include "async/http/wire_head.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick {
namespace {

TEST(WireHead, RequestHeadKeepsTheFieldsInOrderAndOwnsTheFraming) {
  struct Case {
    const char* what;
    HttpHeaders fields;
    std::optional<size_t> body_size;
    std::string expected;
  };
  const Case cases[] = {
      {"host from the address, the length in place of the fields' framing",
       {{"X-One", "1"}, {"content-length", "999"}, {"Transfer-Encoding", "chunked"}, {"x-two", ""}},
       12,
       "POST /v1/messages?beta=true HTTP/1.1\r\nHost: example.test:8080\r\nX-One: 1\r\nx-two: \r\n"
       "Content-Length: 12\r\n\r\n"},
      {"the fields' own host, and their framing kept without a body",
       {{"host", "other.test"}, {"Content-Length", "0"}},
       std::nullopt,
       "POST /v1/messages?beta=true HTTP/1.1\r\nhost: other.test\r\nContent-Length: 0\r\n\r\n"},
      {"no fields at all", {}, 0,
       "POST /v1/messages?beta=true HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 0\r\n\r\n"},
  };
  // One text for all the cases, as a connection keeps it: a longer earlier head leaves nothing.
  std::string text(2048, 'x');
  for (const Case& c : cases) {
    request_head("POST", "/v1/messages?beta=true", "example.test:8080", c.fields, c.body_size, text);
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

TEST(WireHead, ChunkedAnswerHeadDropsTheFieldsTheFramingOwns) {
  HttpHeaders fields{{"Content-Type", "text/event-stream"},
                     {"content-length", "5"},
                     {"Connection", "keep-alive"},
                     {"transfer-encoding", "gzip"},
                     {"x-request-id", "req_1"}};
  std::string text(1024, 'x');
  chunked_answer_head(200, fields, true, text);
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nx-request-id: req_1\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n");
  chunked_answer_head(503, {}, false, text);
  EXPECT_EQ(text, "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace lanternwick
