#include "runtime/handlers/hub_callback.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr char kState[] = "0123456789abcdef0123456789abcdef";
constexpr char kIssuer[] = "https://hub.example";

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
std::string callback(const std::string& query) { return get("/callback?" + query); }
std::string good(const std::string& rest) {
  return callback(std::string("state=") + kState + "&iss=https%3A%2F%2Fhub.example%2F&" + rest);
}
// A correct answer whose target first goes on with the address's authority, as `authority`
// ("@host", ":port", more of the host).
std::string via(const std::string& authority) {
  return get(authority + "/callback?state=" + kState + "&iss=https://hub.example&code=abc");
}

enum class Ends { waiting, code, message };
struct JudgeCase {
  std::string name;
  std::string request;
  std::string_view status;
  std::string_view page;
  Ends ends;
  std::string value;  // the code or the message
  std::string word = {};
};

TEST(HubCallback, JudgesEachRequestOfTheTable) {
  const std::string retry(kHubConnectRetry);
  const std::string code512(512, 'c');
  const std::string_view connected = "Lanternwick is connected. You can close this tab.";
  const JudgeCase cases[] = {
      {"code", good("code=abc"), "200 OK", "Lanternwick is connected. You can close this tab.", Ends::code, "abc"},
      {"issuer with several slashes",
       callback(std::string("state=") + kState + "&iss=https://hub.example///&code=abc"), "200 OK",
       "Lanternwick is connected. You can close this tab.", Ends::code, "abc"},
      {"site icon", get("/favicon.ico"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"post", "POST " + good("code=abc").substr(4), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"lf only", "GET /callback?state=" + std::string(kState) + "&iss=https://hub.example&code=abc HTTP/1.1\n\n",
       "200 OK", "Lanternwick is connected. You can close this tab.", Ends::code, "abc"},
      {"dot segments", get("/x/../callback?state=" + std::string(kState) + "&iss=https://hub.example&code=z"),
       "200 OK", "Lanternwick is connected. You can close this tab.", Ends::code, "z"},
      {"bad port", get(":99999/callback?state=" + std::string(kState)), "404 Not Found", "Not found.",
       Ends::waiting, ""},
      // The host a target gives the address is read as a browser reads it.
      {"hexadecimal and short IPv4", via("@0x7f.1"), "200 OK", connected, Ends::code, "abc"},
      {"octal IPv4 of many digits", via("@00000000001"), "200 OK", connected, Ends::code, "abc"},
      {"no octal digit", via("@08"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"IPv4 part too large", via("@0x100.1.1.1"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"percent-encoded host", via("%31"), "200 OK", connected, Ends::code, "abc"},
      {"percent-encoded colon", via("@a%3A1"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"IPv6 with a port", via("@[::ffff:127.0.0.1]:80"), "200 OK", connected, Ends::code, "abc"},
      {"IPv6 run of zero groups where none fits", via("@[1:2:3:4:5:6:7::8]"), "404 Not Found", "Not found.",
       Ends::waiting, ""},
      {"brackets around no address", via("@[zz]"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"IPv6 with a scope", via("@[fe80::1%25eth0]"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"international name", via("@b\xc3\xbc" "cher.example"), "200 OK", connected, Ends::code, "abc"},
      {"fullwidth digit", via("@\xef\xbc\x91.2.3.4"), "200 OK", connected, Ends::code, "abc"},
      {"invalid UTF-8 in the host", via("\xff"), "404 Not Found", "Not found.", Ends::waiting, ""},
      {"no state", callback("iss=https://hub.example&code=abc"), "400 Bad Request",
       "This link is not for this sign-in.", Ends::waiting, ""},
      {"wrong state", callback("state=0123456789ABCDEF0123456789abcdef&iss=https://hub.example&code=abc"),
       "400 Bad Request", "This link is not for this sign-in.", Ends::waiting, ""},
      {"first state counts", callback("state=other&state=" + std::string(kState) + "&iss=https://hub.example"),
       "400 Bad Request", "This link is not for this sign-in.", Ends::waiting, ""},
      {"no issuer", callback(std::string("state=") + kState + "&code=abc"), "400 Bad Request",
       "This answer did not come from Kestrelmoor Hub.", Ends::message, retry, "failed"},
      {"other issuer", callback(std::string("state=") + kState + "&iss=https://evil.example&code=abc"),
       "400 Bad Request", "This answer did not come from Kestrelmoor Hub.", Ends::message, retry, "failed"},
      {"join requested", good("error=access_denied&error_description=join_requested"), "200 OK",
       "Your request to join was sent. You can close this tab.", Ends::message,
       "Your request to join the organization was sent. Connect again once an administrator accepts you.",
       "join_requested"},
      {"restore required", good("error=access_denied&error_description=restore_required"), "200 OK",
       "Ask an administrator to restore you. You can close this tab.", Ends::message,
       "You were a member of this organization. Ask an administrator to restore you, then connect again.",
       "restore_required"},
      {"denied", good("error=access_denied"), "200 OK", "Lanternwick was not connected. You can close this tab.",
       Ends::message, "Kestrelmoor Hub was not connected: access was denied.", "denied"},
      {"other error", good("error=server_error&code=abc"), "200 OK",
       "Lanternwick was not connected. You can close this tab.", Ends::message, retry, "failed"},
      {"empty code", good("code="), "400 Bad Request", "Lanternwick was not connected. You can close this tab.",
       Ends::message, retry, "failed"},
      {"code too long", good("code=" + code512 + "c"), "400 Bad Request",
       "Lanternwick was not connected. You can close this tab.", Ends::message, retry, "failed"},
      {"longest code", good("code=" + code512), "200 OK", "Lanternwick is connected. You can close this tab.",
       Ends::code, code512},
      {"plus and escape", good("code=a+b%2Bc"), "200 OK", "Lanternwick is connected. You can close this tab.",
       Ends::code, "a b+c"},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackVerdict verdict = judge_callback_request(c.request, false, kState, kIssuer);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.page, c.page);
    ASSERT_EQ(verdict.end.has_value(), c.ends != Ends::waiting);
    if (c.ends == Ends::waiting) continue;
    ASSERT_EQ(verdict.end->ok(), c.ends == Ends::code);
    if (c.ends == Ends::code) {
      EXPECT_EQ(verdict.end->value(), c.value);
    } else {
      EXPECT_EQ(verdict.end->message(), c.value);
      EXPECT_EQ(verdict.end->code(), c.word);
    }
  }
  const CallbackVerdict late = judge_callback_request(good("code=abc"), true, kState, kIssuer);
  EXPECT_EQ(late.status, "404 Not Found");
  EXPECT_FALSE(late.end.has_value());
}

TEST(HubCallback, AnswerLengthMatchesItsBody) {
  const std::string answer = callback_answer("200 OK", "Lanternwick is connected. You can close this tab.");
  const size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = answer.substr(split + 4);
  EXPECT_EQ(body,
            "<!doctype html><meta charset=utf-8><title>Orvane Lanternwick</title><body style=\"font:16px "
            "system-ui;margin:3em\"><p>Lanternwick is connected. You can close this tab.</p></body>");
  EXPECT_EQ(answer.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
}

TEST(HubCallback, QueryParamDecodesFormText) {
  EXPECT_EQ(query_param(std::nullopt, "a"), std::nullopt);
  EXPECT_EQ(query_param("&&a", "a"), "");
  EXPECT_EQ(query_param("x%3Dy=1&a=2", "x=y"), "1");
  EXPECT_EQ(query_param("a=%ZZ%e2%82%ac", "a"), "%ZZ\u20ac");
  EXPECT_EQ(query_param("a=%ff", "a"), "\ufffd");
  EXPECT_EQ(query_param("b=1", "a"), std::nullopt);
}

// The wait on a real listener, with a browser stand-in on the test's thread.
class HubCallbackWait : public ::testing::Test {
 protected:
  HubCallbackWait() {
    RuntimeConfig config;
    config.worker_threads = 1;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    listener_ = std::make_unique<tcp::acceptor>(runtime_->loop(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener_->local_endpoint().port();
  }
  ~HubCallbackWait() override { runtime_->stop(); }

  std::future<Result<std::string>> start(std::chrono::milliseconds read_limit = std::chrono::seconds(5)) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    runtime_->spawn([](tcp::acceptor& listener, auto promise, auto limit) -> Task<void> {
      promise->set_value(co_await await_sign_in_callback(listener, kState, kIssuer, limit));
    }(*listener_, promise, read_limit));
    return future;
  }

  // Sends `request` (nothing at all when empty) and reads the whole answer.
  std::string exchange(const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (!request.empty()) asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<tcp::acceptor> listener_;
  unsigned short port_ = 0;
};

TEST_F(HubCallbackWait, ForeignRequestsGetTheirPagesAndTheWaitGoesOnToTheCode) {
  auto outcome = start();
  EXPECT_EQ(exchange(get("/favicon.ico")), callback_answer("404 Not Found", "Not found."));
  EXPECT_EQ(exchange(callback("state=wrong")), callback_answer("400 Bad Request", "This link is not for this sign-in."));
  EXPECT_EQ(exchange(good("code=abc")),
            callback_answer("200 OK", "Lanternwick is connected. You can close this tab."));
  Result<std::string> code = outcome.get();
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, "abc");
}

TEST_F(HubCallbackWait, SilentClientGetsNotFoundAndTheWaitGoesOn) {
  auto outcome = start(std::chrono::milliseconds(50));
  EXPECT_EQ(exchange(""), callback_answer("404 Not Found", "Not found."));
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  asio::post(runtime_->loop(0), [this] { listener_->close(); });
  EXPECT_EQ(outcome.get().message(), kHubConnectRetry);
}

TEST_F(HubCallbackWait, JoinRequestEndsTheWaitWithItsMessage) {
  auto outcome = start();
  EXPECT_EQ(exchange(good("error=access_denied&error_description=join_requested")),
            callback_answer("200 OK", "Your request to join was sent. You can close this tab."));
  Result<std::string> ended = outcome.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.message(),
            "Your request to join the organization was sent. Connect again once an administrator accepts you.");
}

TEST_F(HubCallbackWait, ClosedListenerEndsTheWaitWithTheRetryMessage) {
  auto outcome = start();
  asio::post(runtime_->loop(0), [this] { listener_->close(); });
  Result<std::string> ended = outcome.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.message(), kHubConnectRetry);
}

}  // namespace
}  // namespace lanternwick
