#include "proxy/proxy_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/foreign_user.h"
#include "tests/support/never_alive.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Sends `bytes` on a fresh connection and reads until the proxy closes it.
std::string exchange(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  std::array<char, 4096> chunk;
  boost::system::error_code ec;
  while (!ec) out.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
  return out;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

class ProxyServerTest : public ::testing::Test {
 protected:
  ProxyServerTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  ~ProxyServerTest() override {
    if (handle_) runtime_->block_on(stop_proxy_server(*handle_, 2s));
  }

  const ProxyHandle& start(ProxyConfig config = {}) {
    config.bind_retry_wait = 1ms;
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    EXPECT_TRUE(started.ok());
    handle_.emplace(std::move(*started));
    return *handle_;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::optional<ProxyHandle> handle_;
};

bool lower_hex_64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProxyToken, KeepsAWellFormedSavedTokenAndReplacesAnyOther) {
  const std::string upper(64, 'A');
  EXPECT_EQ(*settle_proxy_token(upper), upper);
  for (const std::optional<std::string>& saved :
       {std::optional<std::string>(), std::optional<std::string>(std::string(63, 'a')),
        std::optional<std::string>(std::string(63, 'a') + "g"), std::optional<std::string>(std::string(65, 'a'))}) {
    auto token = settle_proxy_token(saved);
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(lower_hex_64(*token)) << *token;
    EXPECT_NE(*token, *settle_proxy_token(saved));  // fresh each time
  }
}

TEST_F(ProxyServerTest, ReadinessProbeAnswersOnlyANativeLocalClient) {
  const auto& proxy = start();
  const std::string host = "Host: " + proxy.address() + "\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /claude/any-group/api/hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"status":"local_proxy_ready"})"},
      {"HEAD /claude/x/api/hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /claude/x/api/hello HTTP/1.1\r\nHost: localhost:" + std::to_string(proxy.port()) +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})"},
      {"GET /claude/x/api/hello HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})"},
      {"GET /claude/x/api/hello HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})"},
      {"GET /claude/x/api/hello HTTP/1.1\r\nHost: " + proxy.address() + " \r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})"},
      {"GET /openai/x/api/hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    auto answer = exchange(proxy.port(), c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    if (!answer.empty()) {
      EXPECT_EQ(body_of(answer), c.body) << c.request;
    }
  }
  EXPECT_EQ(proxy.tallies()->take_refused_foreign_user(), 0u);
}

// An agent that speaks HTTP/2 from its first byte gets the same answer, its ":authority" taken
// for the host the check reads.
TEST_F(ProxyServerTest, ReadinessProbeAnswersOverHttp2) {
  const auto& proxy = start();
  auto probe = [&](const std::string& authority) {
    return testing::run_child({"/usr/bin/curl", "-q", "-sS", "--http2-prior-knowledge", "--noproxy", "*", "-w",
                               "\n%{http_version} %{response_code}", "--connect-to",
                               authority + ":127.0.0.1:" + std::to_string(proxy.port()),
                               "http://" + authority + "/claude/any-group/api/hello"},
                              {});
  };
  auto native = probe(proxy.address());
  ASSERT_EQ(native.exit_code, 0) << native.err;
  EXPECT_EQ(native.out, R"({"status":"local_proxy_ready"})" "\n2 200");
  auto other = probe("localhost:" + std::to_string(proxy.port()));
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, R"({"error":{"message":"Local native clients only.","type":"lanternwick_error"}})" "\n2 403");
  EXPECT_EQ(proxy.tallies()->take_refused_foreign_user(), 0u);
}

TEST_F(ProxyServerTest, TakesTheSavedPortAndTokenWhenFree) {
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string saved(64, 'B');
  const auto& proxy = start({.token = saved, .preferred_port = port});
  EXPECT_EQ(proxy.token(), saved);
  EXPECT_EQ(proxy.address(), "127.0.0.1:" + std::to_string(proxy.port()));
  // The freed port is free unless another process took it meanwhile.
  if (proxy.port() != port) {
    EXPECT_TRUE(testing::port_taken(port)) << "the saved port was free";
  }
}

TEST_F(ProxyServerTest, FallsBackToAFreshPortWhenTheSavedOneStaysBusy) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t busy = holder.local_endpoint().port();
  const std::string saved(64, 'c');
  const auto& proxy = start({.token = saved, .preferred_port = busy});
  EXPECT_NE(proxy.port(), busy);
  EXPECT_NE(proxy.port(), 0);
  EXPECT_EQ(proxy.token(), saved);
}

TEST_F(ProxyServerTest, AnUnreadableBoundAddressEndsTheStart) {
  uint16_t saved;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    saved = probe.local_endpoint().port();
  }
  for (const std::optional<uint16_t> port : {std::optional<uint16_t>(), std::optional<uint16_t>(saved)}) {
    int reads = 0;
    ProxyConfig config{.preferred_port = port, .bind_retry_wait = 1ms};
    config.fail_address_read = [&reads] {
      ++reads;
      return true;
    };
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "Local proxy address unavailable.");
    EXPECT_EQ(reads, 1) << "the start bound another port after the address could not be read";
  }
}

TEST_F(ProxyServerTest, ASecondStopFindsNothingToDo) {
  const auto& proxy = start();
  const uint16_t port = proxy.port();
  ASSERT_TRUE(testing::listens_here(port));
  EXPECT_TRUE(runtime_->block_on(stop_proxy_server(proxy, 30s)));
  EXPECT_TRUE(runtime_->block_on(stop_proxy_server(proxy, 30s)));
  EXPECT_FALSE(testing::listens_here(port));
  handle_.reset();
}

TEST_F(ProxyServerTest, ClosesAnotherUsersConnectionUnansweredAndCountsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto& proxy = start();
  EXPECT_EQ(testing::exchange_as_user(proxy.port(), testing::kNobodyUser,
                                      "GET /claude/x/api/hello HTTP/1.1\r\nHost: " + proxy.address() + "\r\n\r\n"),
            testing::ForeignOutcome::orderly_end);
  EXPECT_EQ(proxy.tallies()->take_refused_foreign_user(), 1u);
  EXPECT_EQ(proxy.tallies()->take_refused_foreign_user(), 0u);  // taken, left at 0
}

}  // namespace
}  // namespace lanternwick
