// Reading the URLs the HTTP client is asked for, again and again from texts that come and go.
#include "async/http/client_url.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick::client_url {
namespace {

// "tls host port path" for a URL that reads; nothing for one that does not.
std::string described(const std::string& url) {
  const std::optional<Target> target = parse_url(url);
  if (!target) return "none";
  // Every view lies in the text that was read, never in a copy the reader kept.
  const auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= url.data() && part.data() + part.size() <= url.data() + url.size());
  };
  EXPECT_TRUE(inside(target->origin.host)) << url;
  EXPECT_TRUE(inside(target->written_path)) << url;
  return std::string(target->origin.tls ? "tls " : "plain ") + std::string(target->origin.host) + " " +
         std::to_string(target->origin.port) + " " + std::string(target->path());
}

TEST(ClientUrl, ReadsEachUrlTheSameWhenItComesAgainInAnotherText) {
  struct Case {
    std::string url, expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/messages", "plain 127.0.0.1 8080 /v1/messages"},
      {"https://api.example.com/v1/messages?beta=true#x", "tls api.example.com 443 /v1/messages?beta=true"},
      {"http://[::1]:9/a", "plain ::1 9 /a"},
      {"http://h", "plain h 80 /"},
      {"http://h?q", "plain h 80 /?q"},
      {"http://h#frag", "plain h 80 /"},
      {"http://user@h/", "none"},
      {"http://h:0/", "none"},
      {"http://h:65536/", "none"},
      {"ftp://h/", "none"},
      {"http://:1/", "none"},
  };
  // Each URL twice in a row, each time in a text of its own, and the whole list twice over.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      for (int again = 0; again < 2; ++again) {
        const std::string text = c.url;  // a copy of its own, as a request's URL is
        EXPECT_EQ(described(text), c.expected) << c.url << " pass " << pass << " again " << again;
      }
    }
  }
}

}  // namespace
}  // namespace lanternwick::client_url
