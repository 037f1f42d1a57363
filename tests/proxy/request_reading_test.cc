// Malformed requests that carry the proxy's own bearer, and requests refused before their body is
// read: each is refused at once, nothing reaches the provider, and the proxy's stop afterwards
// completes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/credentials/digest_names.h"
#include "core/tokens/token_gate.h"
#include "proxy/proxy_server.h"
#include "proxy/request_pipeline.h"
#include "tests/support/fake_provider.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

const std::string kBodyLimitAnswer =
    R"({"error":{"message":"Request exceeds the body limit.","type":"lanternwick_error"}})";

class ProxyRequestReading : public testing::StoreTest {
 protected:
  explicit ProxyRequestReading(size_t workers = 2) {
    RuntimeConfig config;
    config.worker_threads = workers;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_runtime_ = std::move(AsyncRuntime::start(config)).value();
    fake_ = std::make_unique<testing::FakeProvider>(*fake_runtime_);
    open();
    SaveAccountRequest account;
    account.label = "one";
    account.provider = Provider::claude;
    account.kind = AccountKind::oauth;
    account.pool = "default";
    account.credential = testing::sign_in("sk-ant-oat01-account-one");
    account.placement = false;
    auto saved = save_account(*store_, account);
    EXPECT_TRUE(saved.ok()) << saved.message();
    EXPECT_TRUE(select_pool_account(*store_, Provider::claude, "default", saved->id, std::nullopt, std::nullopt, true).ok());
    ProxyConfig proxy;
    proxy.claude_base = proxy.openai_base = proxy.chatgpt_base = fake_->base_url();
    proxy.store = store_;
    proxy.bind_retry_wait = 1ms;
    auto started = runtime_->block_on(start_proxy_server(std::move(proxy)));
    EXPECT_TRUE(started.ok()) << started.message();
    proxy_.emplace(std::move(*started));
  }
  ~ProxyRequestReading() override {
    if (proxy_) runtime_->block_on(stop_proxy_server(*proxy_, 2s));
  }

  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->port()));
    return socket;
  }
  // A request head with the proxy's own bearer, or with `bearer`.
  std::string head(const std::string& request_line, const std::string& framing,
                   std::optional<std::string> bearer = std::nullopt) {
    return request_line + " HTTP/1.1\r\nHost: " + proxy_->address() + "\r\nAuthorization: Bearer " +
           bearer.value_or(proxy_->token()) + "\r\n" + framing + "\r\n\r\n";
  }
  static std::string read_to_close(tcp::socket& socket) {
    std::string out;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    while (!ec) out.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    return out;
  }
  std::string exchange(const std::string& bytes) {
    auto socket = connect();
    asio::write(socket, asio::buffer(bytes));
    return read_to_close(socket);
  }

  asio::io_context io_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<AsyncRuntime> fake_runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::optional<ProxyHandle> proxy_;
};

TEST_F(ProxyRequestReading, ATrailerFieldTooLongForTheParserGets413) {
  const std::string answer = exchange(head("POST /claude/default/v1/messages", "Transfer-Encoding: chunked") +
                                      "2\r\n{}\r\n0\r\nx-t: " + std::string(65'534, 'v') + "\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(answer), kBodyLimitAnswer);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(runtime_->block_on(stop_proxy_server(*proxy_, 5s)));  // completed, nothing abandoned
  proxy_.reset();
}

// A client sending a 40 MiB trailer: the answer comes, and the connection ends, while only its
// first 128 KiB have been sent. The proxy read no further than its limits allow, kept none of it.
TEST_F(ProxyRequestReading, A40MiBTrailerGets413BeforeMostOfItIsSent) {
  const std::string trailer_start = "x-t: " + std::string(128 * 1024, 'v');
  const std::string answer = exchange(head("POST /claude/default/v1/messages", "Transfer-Encoding: chunked") +
                                      "2\r\n{}\r\n0\r\n" + trailer_start);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(answer), kBodyLimitAnswer);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(runtime_->block_on(stop_proxy_server(*proxy_, 5s)));
  proxy_.reset();
}

// Cut after the last chunk's size line, the client sending no more: refused, nothing forwarded.
TEST_F(ProxyRequestReading, AChunkedBodyCutBeforeItsEndGets413) {
  auto socket = connect();
  asio::write(socket, asio::buffer(head("POST /claude/default/v1/messages", "Transfer-Encoding: chunked") + "0\r\n"));
  socket.shutdown(tcp::socket::shutdown_send);
  const std::string answer = read_to_close(socket);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(answer), kBodyLimitAnswer);
  EXPECT_TRUE(fake_->requests().empty());
}

// The gate, the account choice and the chosen account's own rules answer before the body is
// read: a body over the limit or one that never comes does not turn their refusal into a 413 or
// a 408.
TEST_F(ProxyRequestReading, RefusalsThatNeedNoBodyComeBeforeItIsRead) {
  const Status switched_off = change([](Snapshot& s) {
    s.projects.push_back(
        Project{.pool = "quiet", .name = "Quiet", .folders = {"/src/quiet"}, .created_at = 1, .off = true});
  });
  ASSERT_TRUE(switched_off.ok()) << switched_off.message();
  const std::string token = proxy_->token();
  struct Case {
    std::string request_line;
    std::string bearer;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST /claude/quiet/v1/messages", token, "403", gate_message::kSwitchedOff},
      {"POST /claude/empty/v1/messages", token, "409", proxy_message::kNoUsableAccount},
      {"POST /claude/default/account/gone/v1/messages", account_digest_name(token, "gone"), "409",
       proxy_message::kIsolatedAccountUnavailable},
      {"POST /claude/default/v1/messages", agents_digest_name(token), "403", proxy_message::kAgentsNeedApiKey},
  };
  // Declared over the limit; declared and never sent, the connection kept open.
  for (const std::string framing : {"Content-Length: 33554433", "Content-Length: 13"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request_line + " with " + framing);
      const std::string answer = exchange(head(c.request_line, framing, c.bearer));
      EXPECT_EQ(status_line(answer).substr(0, 12), "HTTP/1.1 " + c.status);
      EXPECT_NE(body_of(answer).find(c.message), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyRequestReading, ATargetWithoutItsLeadingSlashIsRefusedAsNoRoute) {
  const std::string answer =
      exchange(head("POST claude/default/v1/messages", "Content-Length: 2\r\nConnection: close") + "{}");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(fake_->requests().empty());
}

// On one loop, so that the stop's wake-up of every connection has run once an idle one is closed.
class ProxyStopReading : public ProxyRequestReading {
 protected:
  ProxyStopReading() : ProxyRequestReading(1) {}
};

// A request whose body is still arriving when the stop begins is read to its end and forwarded,
// and its provider's answer reaches the agent; an idle connection is closed at once.
TEST_F(ProxyStopReading, ARequestWhoseBodyIsStillArrivingAtTheStopIsAnswered) {
  fake_->enqueue(testing::FakeAnswer::json(200, R"({"ok":true})"));
  auto idle = connect();
  auto agent = connect();
  asio::write(agent, asio::buffer(head("POST /claude/default/v1/messages",
                                       "Content-Length: 13\r\nExpect: 100-continue")));
  std::string seen;
  asio::read_until(agent, asio::dynamic_buffer(seen), "\r\n\r\n");  // its handler now reads the body
  ASSERT_EQ(status_line(seen), "HTTP/1.1 100 Continue");
  asio::write(agent, asio::buffer(std::string_view(R"({"model")")));

  auto stopped = std::async(std::launch::async, [&] { return runtime_->block_on(stop_proxy_server(*proxy_, 30s)); });
  EXPECT_EQ(read_to_close(idle), "");
  asio::write(agent, asio::buffer(std::string_view(R"(:"m"})")));
  const std::string answer = read_to_close(agent);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(answer).find(R"({"ok":true})"), std::string::npos);
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].body, R"({"model":"m"})");
  EXPECT_TRUE(stopped.get());
  proxy_.reset();
}

}  // namespace
}  // namespace lanternwick
