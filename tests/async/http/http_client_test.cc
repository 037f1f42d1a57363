#include "async/http/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "tests/support/fake_provider.h"
#include "tests/support/never_alive.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::FakeAnswer;
using testing::FakeProvider;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }

  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    return std::move(HttpClient::create(options)).value();
  }
  HttpOutcome<ClientResponse> send(HttpClient& client, ClientRequest request) {
    return runtime_->block_on(client.send(std::move(request)));
  }

  std::unique_ptr<AsyncRuntime> runtime_;
};

TEST_F(HttpClientTest, SendsTheRequestAndKeepsRawAnswerHeaders) {
  FakeProvider provider(*runtime_);
  auto answer = FakeAnswer::json(201, R"({"ok":true})");
  answer.headers.add("x-ratelimit-remaining", "1");
  answer.headers.add("X-RateLimit-Remaining", "2");
  provider.enqueue(answer);
  auto http = client();
  ClientRequest request;
  request.method = "POST";
  request.url = provider.base_url() + "/v1/messages?beta=true";
  request.headers.add("authorization", "Bearer secret");
  request.body = "{}";
  auto response = send(*http, request);
  ASSERT_TRUE(response.ok()) << response.failure().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->headers.values("x-ratelimit-remaining"),
            (std::vector<std::string_view>{"1", "2"}));
  auto received = provider.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(received[0].headers.first("host"), "127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(received[0].headers.first("authorization"), "Bearer secret");
  EXPECT_EQ(received[0].body, "{}");
}

TEST_F(HttpClientTest, ASmallAnswerWithALengthTakesNoFrameSizedMemory) {
  FakeProvider provider(*runtime_);
  FakeAnswer small = FakeAnswer::json(200, std::string(300, 'x'));
  small.content_length = true;
  provider.enqueue(small);
  HttpClientOptions options;
  options.frame_bytes = 256 * 1024;
  auto http = client(options);
  size_t buffered = 0;
  std::string body;
  runtime_->block_on([&]() -> Task<void> {
    ClientRequest request;
    request.url = provider.base_url() + "/small";
    auto stream = co_await http->open(request);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    auto frame = co_await (*stream)->next();
    EXPECT_TRUE(frame.ok());
    if (!frame.ok()) co_return;
    append_frame(body, *frame);
    buffered = (*stream)->buffered_capacity();
  }());
  EXPECT_EQ(body, std::string(300, 'x'));
  EXPECT_LT(buffered, size_t{64} * 1024) << "a frame the size of the body, a read buffer the size of the head";
}

TEST_F(HttpClientTest, PoolsConnectionsPerLoopAndOriginAndDedicatedOnesStayApart) {
  FakeProvider provider(*runtime_);
  provider.set_fallback(FakeAnswer::json(200, "{}"));
  auto http = client();
  ClientRequest request;
  request.url = provider.base_url() + "/a";
  auto three_sends_on = [&](size_t loop) {
    runtime_->block_on(asio::co_spawn(runtime_->loop(loop), [&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await http->send(request)).ok());
    }, asio::use_awaitable));
  };
  three_sends_on(0);
  EXPECT_EQ(provider.connections_accepted(), 1u);
  three_sends_on(0);
  EXPECT_EQ(provider.connections_accepted(), 1u);
  three_sends_on(1);  // the other loop never borrows loop 0's connection
  EXPECT_EQ(provider.connections_accepted(), 2u);
  EXPECT_EQ(http->pooled_connections(), 2u);

  runtime_->block_on([&]() -> Task<void> {
    auto connection = co_await http->connect(provider.base_url());
    EXPECT_TRUE(connection.ok());
    EXPECT_TRUE((co_await (*connection)->send(request)).ok());
    EXPECT_TRUE((co_await (*connection)->send(request)).ok());
  }());
  EXPECT_EQ(provider.connections_accepted(), 3u);
  EXPECT_EQ(http->pooled_connections(), 2u);
}

TEST_F(HttpClientTest, TellsARefusedConnectionApart) {
  const testing::RefusingPort refusing;
  const uint16_t port = refusing.port();
  auto http = client();
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = send(*http, request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.failure().kind, HttpFailureKind::refused);

  request.url = "http://user@127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(send(*http, request).failure().kind, HttpFailureKind::invalid_request);
}

// A stand-in that takes one request's head, writes `answer` and closes the connection; an answer
// given in parts is written part by part, 20 ms apart.
class CannedAnswerServer {
 public:
  explicit CannedAnswerServer(std::string answer) : CannedAnswerServer(std::vector<std::string>{std::move(answer)}) {}
  explicit CannedAnswerServer(std::vector<std::string> parts)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, parts = std::move(parts)] {
          tcp::socket socket(io_);
          acceptor_.accept(socket);
          std::string& head = head_;
          std::array<char, 1024> chunk;
          boost::system::error_code ec;
          while (head.find("\r\n\r\n") == std::string::npos && !ec) {
            head.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
          }
          for (size_t i = 0; i < parts.size() && !ec; ++i) {
            if (i > 0) std::this_thread::sleep_for(20ms);
            asio::write(socket, asio::buffer(parts[i]), ec);
          }
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }) {}
  ~CannedAnswerServer() { join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The request head it took; read after `join`.
  const std::string& head() const { return head_; }

 private:
  std::string head_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A GET answered with `answer` alone, by a client of its own, under `body_limit`.
HttpOutcome<ClientResponse> get_canned(AsyncRuntime& runtime, const std::string& answer,
                                       size_t body_limit = ClientRequest{}.body_limit) {
  CannedAnswerServer server(answer);
  auto http = std::move(HttpClient::create()).value();
  ClientRequest request;
  request.url = server.url();
  request.body_limit = body_limit;
  auto response = runtime.block_on(http->send(std::move(request)));
  server.join();
  return response;
}

TEST_F(HttpClientTest, SendsThePathAndQueryTheUrlNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"}, {"?q=1", "/?q=1"}, {"/a#part", "/a"}, {"/p?x=1#part", "/p?x=1"}, {"#part", "/"}};
  auto http = client();
  for (const auto& [suffix, target] : cases) {
    CannedAnswerServer server("HTTP/1.1 204 No Content\r\n\r\n");
    std::string url = server.url();
    url.pop_back();  // the stand-in's address ends with the root's "/"
    ClientRequest request;
    request.url = url + suffix;
    auto response = send(*http, request);
    server.join();
    ASSERT_TRUE(response.ok()) << suffix << ": " << response.failure().message;
    EXPECT_TRUE(server.head().starts_with("GET " + target + " HTTP/1.1\r\n")) << suffix << ": " << server.head();
  }
}

TEST_F(HttpClientTest, SkipsInterimAnswersToTheFinalOne) {
  CannedAnswerServer server("HTTP/1.1 100 Continue\r\n\r\n"
                            "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
                            "HTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok");
  auto http = client();
  ClientRequest request;
  request.method = "POST";
  request.url = server.url();
  request.headers.add("expect", "100-continue");
  request.body = "{}";
  auto response = send(*http, request);
  server.join();
  ASSERT_TRUE(response.ok()) << response.failure().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(response->headers.count("link"), 0u);
}

TEST_F(HttpClientTest, ReadsAnAnswerToTheConnectionsEndOnlyWhenItDeclaredNoLength) {
  struct Case {
    std::string answer;  // written whole, then the connection closes
    std::optional<std::string> body;  // none: the exchange fails
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nhello, world", "hello, world"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 20\r\n\r\nshort", std::nullopt},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto response = get_canned(*runtime_, c.answer);
    ASSERT_EQ(response.ok(), c.body.has_value()) << (response.ok() ? response->body : response.failure().message);
    if (c.body) {
      EXPECT_EQ(response->body, *c.body);
    }
  }
}

// The limit is on the body that follows: an answer whose status carries no body is read whatever
// length it declares, and one whose body follows is refused by its declared length.
TEST_F(HttpClientTest, DeclaredLengthCountsOnlyForABodyThatFollows) {
  struct Case {
    std::string answer;
    bool read;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\ncontent-length: 45\r\n\r\n", true},
      {"HTTP/1.1 204 No Content\r\ncontent-length: 45\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\ncontent-length: 45\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\ncontent-length: 45\r\n\r\n" + std::string(45, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto response = get_canned(*runtime_, c.answer, 16);
    ASSERT_EQ(response.ok(), c.read) << (response.ok() ? response->body : response.failure().message);
    if (c.read) {
      EXPECT_EQ(response->body, "");
    } else {
      EXPECT_EQ(response.failure().kind, HttpFailureKind::too_large);
    }
  }
}

// A chunked answer is lent straight from the read buffer, so its framing may split anywhere
// between reads: inside a size line, between its CR and LF, inside data, after a chunk's data.
TEST_F(HttpClientTest, StreamsAChunkedBodyWhereverReadsSplitItsFraming) {
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    std::vector<std::string> parts;
    std::optional<std::string> body;  // none: the stream fails
  };
  const Case cases[] = {
      {{head + "5\r\nhel", "lo\r\n1", "0;note=x\r", "\n0123456789abcdef\r\n", "0\r\n\r\n"}, "hello0123456789abcdef"},
      {{head + "3\r\nabc\r\n3\r\nde", "f\r\n0\r", "\n\r\n"}, "abcdef"},
      {{head + "5\r\nhel", "lo\r\n"}, std::nullopt},  // cut short before the last chunk
      {{head + "5\r\nhelloX\r\n0\r\n\r\n"}, std::nullopt},  // data longer than its size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts.front());
    CannedAnswerServer server(c.parts);
    auto http = client();
    auto received = runtime_->block_on([&]() -> Task<std::optional<std::string>> {
      ClientRequest request;
      request.url = server.url();
      auto stream = co_await http->open(request);
      if (!stream.ok()) co_return std::nullopt;
      std::string body;
      for (;;) {
        auto frame = co_await (*stream)->next();
        if (!frame.ok()) co_return std::nullopt;
        if (frame->empty()) co_return body;
        for (std::string_view piece : *frame) EXPECT_FALSE(piece.empty());
        append_frame(body, *frame);
      }
    }());
    server.join();
    EXPECT_EQ(received, c.body);
  }
}

// A reader that takes what the read buffer holds at once, and waits only for the rest, gets the
// same body as one that always waits; once a declared length is read, the end comes at once.
TEST_F(HttpClientTest, TakesWhatTheBufferHoldsAtOnceAndWaitsForTheRest) {
  const std::string sized = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    std::vector<std::string> parts;
    std::optional<std::string> body;  // none: the stream fails
  };
  const Case cases[] = {
      {{sized + "helloworld"}, "helloworld"},
      {{sized + "hello", "world"}, "helloworld"},
      {{sized, "hel", "loworld"}, "helloworld"},
      {{sized + "hello"}, std::nullopt},  // the connection ends short of the length
      {{chunked + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"}, "helloworld"},
      {{chunked + "5\r\nhel", "lo\r\n0\r", "\n\r\n"}, "hello"},
      {{chunked + "5\r\nhelloX\r\n0\r\n\r\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts.front());
    CannedAnswerServer server(c.parts);
    auto http = client();
    bool end_at_once = false;
    auto received = runtime_->block_on([&]() -> Task<std::optional<std::string>> {
      ClientRequest request;
      request.url = server.url();
      auto stream = co_await http->open(request);
      if (!stream.ok()) co_return std::nullopt;
      std::string body;
      for (;;) {
        std::optional<Result<BodyFrame>> frame = (*stream)->next_at_once();
        const bool at_once = frame.has_value();
        if (!frame) frame.emplace(co_await (*stream)->next());
        if (!frame->ok()) co_return std::nullopt;
        if ((*frame)->empty()) {
          end_at_once = at_once;
          co_return body;
        }
        append_frame(body, **frame);
      }
    }());
    server.join();
    EXPECT_EQ(received, c.body);
    if (c.body && c.parts.front().starts_with(sized)) {
      EXPECT_TRUE(end_at_once);
    }
  }
}

TEST_F(HttpClientTest, BodyCapFailsOnTheFirstFrameOverTheLimit) {
  FakeProvider provider(*runtime_);
  FakeAnswer chunked;
  for (int i = 0; i < 5; ++i) chunked.frames.push_back({std::string(10, 'x'), 5ms});
  provider.enqueue(chunked);
  provider.enqueue(FakeAnswer::json(200, std::string(26, 'y')));
  provider.enqueue(FakeAnswer::json(200, std::string(25, 'z')));
  auto http = client();
  ClientRequest request;
  request.url = provider.base_url() + "/big";
  request.body_limit = 25;
  for (int i = 0; i < 2; ++i) {
    auto response = send(*http, request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.failure().kind, HttpFailureKind::too_large);
  }
  auto at_limit = send(*http, request);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->body, std::string(25, 'z'));
}

TEST_F(HttpClientTest, ReadLimitAndExchangeDeadlineEndSlowAnswers) {
  FakeProvider provider(*runtime_);
  FakeAnswer silent;
  silent.frames.push_back({"late", 400ms});
  provider.enqueue(silent);
  FakeAnswer trickle;
  // One second in all, ten times the exchange deadline below; each frame well within the read limit.
  for (int i = 0; i < 20; ++i) trickle.frames.push_back({"x", 50ms});
  provider.enqueue(trickle);

  HttpClientOptions options;
  options.read_timeout = 50ms;
  auto impatient = client(options);
  ClientRequest request;
  request.url = provider.base_url() + "/slow";
  EXPECT_EQ(send(*impatient, request).failure().kind, HttpFailureKind::timeout);

  auto patient = client();
  request.deadline = std::chrono::steady_clock::now() + 100ms;
  EXPECT_EQ(send(*patient, request).failure().kind, HttpFailureKind::timeout);
}

TEST_F(HttpClientTest, StreamsServerSentEventsAsTheyArrive) {
  FakeProvider provider(*runtime_);
  provider.enqueue(FakeAnswer::events({"one", "two", "three"}, 20ms));
  auto http = client();
  std::vector<std::string> frames;
  runtime_->block_on([&]() -> Task<void> {
    ClientRequest request;
    request.method = "POST";
    request.url = provider.base_url() + "/v1/messages";
    auto stream = co_await http->open(request);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    EXPECT_EQ((*stream)->status(), 200);
    EXPECT_EQ((*stream)->headers().first("content-type"), "text/event-stream");
    for (;;) {
      auto frame = co_await (*stream)->next();
      EXPECT_TRUE(frame.ok());
      if (!frame.ok() || frame->empty()) break;
      frames.emplace_back();
      append_frame(frames.back(), *frame);
    }
  }());
  EXPECT_EQ(frames, (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: three\n\n"}));
  EXPECT_EQ(http->pooled_connections(), 1u);
}

std::string sha256_hex(EVP_MD_CTX* context) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TEST_F(HttpClientTest, StreamsAHundredMegabytesFrameByFrameWithinOneMebibyte) {
  constexpr size_t kTotal = size_t{100} << 20;
  constexpr size_t kFrame = size_t{512} << 10;
  std::string block(kFrame, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(block.data() + i, &word, 8);
  }
  EVP_MD_CTX* sent_digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent_digest, EVP_sha256(), nullptr);
  size_t produced = 0;
  FakeProvider provider(*runtime_);
  FakeAnswer bulk;
  bulk.generate = [&]() -> std::optional<std::string> {
    if (produced == kTotal) return std::nullopt;
    std::string frame = block;
    std::memcpy(frame.data(), &produced, sizeof produced);  // every frame differs
    produced += frame.size();
    EVP_DigestUpdate(sent_digest, frame.data(), frame.size());
    return frame;
  };
  provider.enqueue(bulk);

  HttpClientOptions options;
  options.frame_bytes = kFrame;
  auto http = client(options);
  EVP_MD_CTX* received_digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(received_digest, EVP_sha256(), nullptr);
  size_t received = 0;
  size_t frames = 0;
  size_t most_buffered = 0;
  runtime_->block_on([&]() -> Task<void> {
    ClientRequest request;
    request.url = provider.base_url() + "/download";
    auto stream = co_await http->open(request);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    for (;;) {
      most_buffered = std::max(most_buffered, (*stream)->buffered_capacity());
      auto frame = co_await (*stream)->next();
      EXPECT_TRUE(frame.ok());
      if (!frame.ok() || frame->empty()) break;
      ++frames;
      for (std::string_view piece : *frame) {
        received += piece.size();
        EVP_DigestUpdate(received_digest, piece.data(), piece.size());
      }
    }
  }());
  EXPECT_EQ(received, kTotal);
  EXPECT_GT(frames, kTotal / kFrame - 1);
  EXPECT_LE(most_buffered, size_t{1} << 20);
  EXPECT_EQ(sha256_hex(received_digest), sha256_hex(sent_digest));
  EVP_MD_CTX_free(received_digest);
  EVP_MD_CTX_free(sent_digest);
}

// A one-page TLS server with a certificate made for the test by its own authority.
class TlsClientTest : public HttpClientTest {
 protected:
  void SetUp() override {
    auto run = [&](const std::string& command) {
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    };
    std::string d = dir_.path().string();
    auto make_ca = [&](const std::string& name) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign -keyout " + d + "/" + name + ".key -out " + d +
          "/" + name + ".pem");
    };
    make_ca("test-ca");
    make_ca("other-ca");
    dir_.write("server.ext", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
        " -keyout " + d + "/server.key -out " + d + "/server.csr");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/test-ca.pem -CAkey " + d +
        "/test-ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");

    server_tls_.use_certificate_chain_file(d + "/server.pem");
    server_tls_.use_private_key_file(d + "/server.key", asio::ssl::context::pem);
    acceptor_ = std::make_unique<tcp::acceptor>(
        runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(runtime_->executor(), serve(), asio::detached);
  }
  void TearDown() override {
    asio::post(acceptor_->get_executor(), [this] { acceptor_->close(); });
    runtime_->stop();
    unsetenv("SSL_CERT_FILE");
  }

  Task<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      auto socket = co_await acceptor_->async_accept(token);
      if (ec) co_return;
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), server_tls_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, token);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, token);
      http::response<http::string_body> response{http::status::ok, 11};
      response.body() = "secure";
      response.prepare_payload();
      co_await http::async_write(stream, response, token);
    }
  }

  HttpOutcome<ClientResponse> fetch(const std::string& ca, const std::string& host) {
    setenv("SSL_CERT_FILE", (dir_.path() / (ca + ".pem")).c_str(), 1);
    auto http = client();
    ClientRequest request;
    request.url = "https://" + host + ":" + std::to_string(port_) + "/";
    return send(*http, request);
  }

  lanternwick::testing::TempDir dir_;
  asio::ssl::context server_tls_{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

TEST_F(TlsClientTest, AcceptsTheRightHostFromTheTrustedAuthorityOnly) {
  auto right = fetch("test-ca", "localhost");
  ASSERT_TRUE(right.ok()) << right.failure().message;
  EXPECT_EQ(right->body, "secure");

  auto wrong_host = fetch("test-ca", "127.0.0.1");
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_EQ(wrong_host.failure().kind, HttpFailureKind::tls);

  auto untrusted = fetch("other-ca", "localhost");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.failure().kind, HttpFailureKind::tls);
}

}  // namespace
}  // namespace lanternwick
