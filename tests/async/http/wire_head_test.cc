#include "async/http/wire_head.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(WireHead, RequestHeadKeepsTheFieldsInOrderAndOwnsTheFraming) {
  struct Case {
    HttpHeaders fields;
    std::optional<size_t> body_size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {{{"accept", "*/*"}, {"Content-Length", "9"}, {"x-empty", ""}, {"Transfer-Encoding", "chunked"}},
       12,
       "POST /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1:8\r\naccept: */*\r\nx-empty: \r\n"
       "Content-Length: 12\r\n\r\n"},
      {{{"HOST", "named"}, {"content-length", "3"}},
       std::nullopt,
       "POST /v1/messages?beta=true HTTP/1.1\r\nHOST: named\r\ncontent-length: 3\r\n\r\n"},
      {{}, 0, "POST /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1:8\r\nContent-Length: 0\r\n\r\n"},
  };
  // One text for every case, as a connection keeps it: each head is written over the last.
  std::string text(700, 'x');
  for (const Case& c : cases) {
    request_head("POST", "/v1/messages?beta=true", "127.0.0.1:8", c.fields, c.body_size, text);
    EXPECT_EQ(text, c.head);
  }
}

TEST(WireHead, ChunkedAnswerHeadReplacesTheFramingFields) {
  const HttpHeaders fields{{"content-type", "text/event-stream"}, {"Content-Length", "5"},
                           {"Connection", "keep-alive"}, {"transfer-encoding", "gzip"}, {"x-request-id", "r1"}};
  std::string text;
  chunked_answer_head(200, fields, false, text);
  EXPECT_EQ(text,
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nx-request-id: r1\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  chunked_answer_head(429, {}, true, text);
  EXPECT_EQ(text, "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n");
}

}  // namespace
}  // namespace lanternwick
