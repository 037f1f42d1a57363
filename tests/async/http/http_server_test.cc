#include "async/http/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/async_sync.h"
#include "async/blocking.h"
#include "async/http/http_client.h"
#include "base/text.h"
#include "core/log/event_log.h"
#include "platform/socket_state.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client that speaks raw bytes, so tests control exactly what goes on the wire.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Whether the server's close has reached this end, without waiting for it.
  bool sees_close() { return platform::peer_closed(socket_.native_handle()); }
  // Everything until the server closes; `reset` tells a reset apart from an orderly close.
  std::string read_to_close(bool* reset = nullptr) {
    std::string out;
    std::array<char, 4096> chunk;
    for (;;) {
      boost::system::error_code ec;
      size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk.data(), n);
      if (ec) {
        if (reset) *reset = ec != asio::error::eof;
        return out;
      }
    }
  }
  // Everything up to and with `end`, leaving the connection open.
  std::string read_through(std::string_view end) {
    std::string out;
    char c;
    while (!out.ends_with(end)) {
      asio::read(socket_, asio::buffer(&c, 1));
      out += c;
    }
    return out;
  }
  // One answer with a content-length, leaving the connection open.
  std::string read_answer() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      asio::read(socket_, asio::buffer(&c, 1));
      out += c;
    }
    auto at = out.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    std::string body(length, '\0');
    if (length) asio::read(socket_, asio::buffer(body));
    return out + body;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  ~HttpServerTest() override {
    if (server_) runtime_->block_on(server_->stop(2s));
  }

  void serve(HttpRouter router, HttpServerOptions options = {}) {
    server_ = HttpServer::bind(runtime_->executor(), "127.0.0.1", 0, std::move(router), options);
    ASSERT_TRUE(server_);
    server_->start();
  }

  // A route that reads its body under the given limits and echoes it.
  HttpRouter echo_router(size_t limit, std::chrono::milliseconds time_limit) {
    HttpRouter router;
    router.add("POST", "/echo", [this, limit, time_limit](HttpRequest& request) -> Task<HttpResponse> {
      auto read = co_await request.read_body(limit, time_limit);
      switch (read.outcome) {
        case BodyOutcome::timed_out: co_return HttpResponse::empty(408);
        case BodyOutcome::too_large: co_return HttpResponse::empty(413);
        case BodyOutcome::failed:
        case BodyOutcome::stopped: co_return HttpResponse::empty(400);
        case BodyOutcome::complete: break;
      }
      body_handled_ = true;
      HttpResponse response;
      response.body = read.body;
      co_return response;
    });
    return router;
  }

  // Two routes whose answer lists the request's captures as "name=value;" in order.
  static HttpRouter capture_router() {
    HttpRouter router;
    auto show = [](HttpRequest& request) -> Task<HttpResponse> {
      std::string text;
      for (const auto& [name, value] : request.params) text += name + "=" + value + ";";
      HttpResponse response;
      response.body = text;
      co_return response;
    };
    router.add("POST", "/{provider}/{pool}/v1/{*operation}", show);
    router.add("GET", "/claude/{pool}/api/hello", show);
    return router;
  }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<bool> body_handled_{false};
};

TEST_F(HttpServerTest, RoutesCapturesAndRefusals) {
  serve(capture_router());
  struct Case {
    std::string request_line;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"POST /claude/default/v1/messages/count_tokens", "HTTP/1.1 200 OK",
       "operation=messages/count_tokens;pool=default;provider=claude;"},
      {"POST /claude/my%20pool/v1/messages", "HTTP/1.1 200 OK",
       "operation=messages;pool=my pool;provider=claude;"},
      {"GET /claude/x/api/hello", "HTTP/1.1 200 OK", "pool=x;"},
      {"GET /claude/default/v1/messages", "HTTP/1.1 405 Method Not Allowed", ""},
      {"POST /claude/default/v2/messages", "HTTP/1.1 404 Not Found", ""},
      {"POST /claude/default/v1", "HTTP/1.1 404 Not Found", ""},
      {"POST /claude/%ff/v1/messages", "HTTP/1.1 400 Bad Request", ""},
      {"POST /claude/\xff/v1/messages", "HTTP/1.1 400 Bad Request", ""},
      {"POST /claude/default/v1/a%2Fb/c", "HTTP/1.1 200 OK", "operation=a/b/c;pool=default;provider=claude;"},
      {"POST /claude/default/v1/messages/%ff", "HTTP/1.1 400 Bad Request", ""},
      {"POST claude/default/v1/messages", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    client.send(c.request_line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    std::string answer = client.read_answer();
    EXPECT_EQ(status_line(answer), c.status) << c.request_line;
    EXPECT_EQ(body_of(answer), c.body) << c.request_line;
  }
}

TEST_F(HttpServerTest, AKeptAliveConnectionsNextRequestHasOnlyItsOwnCaptures) {
  serve(capture_router());
  RawClient client(server_->port());
  client.send("POST /claude/default/v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(body_of(client.read_answer()), "operation=messages;pool=default;provider=claude;");
  client.send("GET /claude/x/api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(client.read_answer()), "pool=x;");
  client.send("GET /claude/%ff/api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 400 Bad Request");
}

// The connection keeps its last route: the same method and path again take the same route and
// captures, even after a handler changed its own; another method or path is looked up anew.
TEST_F(HttpServerTest, AKeptAliveConnectionsRepeatedPathTakesItsRouteAgain) {
  HttpRouter router = capture_router();
  router.add("PUT", "/claude/{pool}/api/hello", [](HttpRequest& request) -> Task<HttpResponse> {
    HttpResponse response;
    response.body = "put " + request.params["pool"] + ";";
    request.params["pool"] = "changed";
    co_return response;
  });
  serve(std::move(router));
  RawClient client(server_->port());
  const struct {
    std::string request_line;
    std::string answer;  // the body, or the status line when the request is refused
  } steps[] = {
      {"PUT /claude/a/api/hello", "put a;"},
      {"PUT /claude/a/api/hello", "put a;"},
      {"GET /claude/a/api/hello", "pool=a;"},
      {"POST /claude/a/api/hello", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /claude/a/api/hello", "HTTP/1.1 405 Method Not Allowed"},
      {"PUT /claude/b/api/hello", "put b;"},
      {"PUT /claude/a/api/hello", "put a;"},
  };
  for (const auto& step : steps) {
    client.send(step.request_line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const std::string answer = client.read_answer();
    EXPECT_EQ(step.answer.starts_with("HTTP/") ? status_line(answer) : body_of(answer), step.answer)
        << step.request_line;
  }
}

TEST_F(HttpServerTest, HandlerSeesTheRawTargetAndRepeatedFieldsOnAKeptAliveConnection) {
  HttpRouter router;
  router.add("GET", "/v1/hello", [](HttpRequest& request) -> Task<HttpResponse> {
    HttpResponse response;
    response.body = request.target + "|" + (request.query ? "query=" + *request.query : "none") +
                    "|hosts=" + std::to_string(request.headers.count("host")) + "|" +
                    std::string(request.headers.first("HOST").value_or("")) + "|" +
                    (request.host_white_space ? "spaced" : "plain");
    co_return response;
  });
  serve(std::move(router));
  RawClient client(server_->port());
  const std::string first = "GET /v1/hello? HTTP/1.1\r\nHost: 127.0.0.1:1\r\nhost: localhost\r\n\r\n";
  const std::string second = "GET /v1/hello HTTP/1.1\r\nHost:  a \r\n\r\n";
  client.send(first);
  EXPECT_EQ(body_of(client.read_answer()), "/v1/hello?|query=|hosts=2|127.0.0.1:1|plain");
  client.send(second);
  EXPECT_EQ(body_of(client.read_answer()), "/v1/hello|none|hosts=1|a|spaced");
  client.send(first);  // the flag is the request's own, not the connection's
  EXPECT_EQ(body_of(client.read_answer()), "/v1/hello?|query=|hosts=2|127.0.0.1:1|plain");
}

TEST_F(HttpServerTest, SlowBodyGets408WithAnEmptyBodyAndAnOrderlyClose) {
  serve(echo_router(1024, 100ms));
  RawClient client(server_->port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  bool reset = true;
  std::string answer = client.read_to_close(&reset);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), "");
  EXPECT_FALSE(reset);
  EXPECT_FALSE(body_handled_);
}

TEST_F(HttpServerTest, BodyOverTheLimitGets413AndTheLimitItselfIsRead) {
  serve(echo_router(16, 5s));
  const std::string at_limit(16, 'a');
  const std::string over_limit(17, 'b');
  {
    RawClient client(server_->port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + at_limit);
    EXPECT_EQ(body_of(client.read_answer()), at_limit);
  }
  {
    RawClient client(server_->port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + over_limit);
    bool reset = true;
    std::string answer = client.read_to_close(&reset);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(body_of(answer), "");
    EXPECT_FALSE(reset);
  }
  {
    RawClient client(server_->port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "10\r\n" + at_limit + "\r\n1\r\nb\r\n0\r\n\r\n");
    bool reset = true;
    EXPECT_EQ(status_line(client.read_to_close(&reset)), "HTTP/1.1 413 Payload Too Large");
    EXPECT_FALSE(reset);
  }
  EXPECT_TRUE(body_handled_);  // only by the first request
}

// The limit holds for every byte of the body's part of the stream: chunk extensions, leading
// zeros of a size and the trailer count with the data.
TEST_F(HttpServerTest, ChunkFramingAndTrailersCountAgainstTheBodyLimit) {
  serve(echo_router(64, 5s));
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string chunks;
    std::string status;
  } cases[] = {
      {"5\r\nhello\r\n0\r\nx-t: " + std::string(42, 'v') + "\r\n\r\n", "HTTP/1.1 200 OK"},  // 64 bytes
      {"5\r\nhello\r\n0\r\nx-t: " + std::string(43, 'v') + "\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"5;" + std::string(60, 'e') + "\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {std::string(60, '0') + "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    client.send(head + c.chunks);
    EXPECT_EQ(status_line(client.read_to_close()), c.status) << c.chunks;
  }
}

// A trailer the parser could only take whole is refused once it outgrows the head's limit,
// without waiting for its end: the answer comes while the client has sent only part of it.
TEST_F(HttpServerTest, ATrailerLongerThanTheHeadLimitIsRefusedBeforeItEnds) {
  HttpServerOptions options;
  options.header_limit = 4096;
  serve(echo_router(size_t{1} << 20, 30s), options);
  RawClient client(server_->port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nx-t: " +
              std::string(8192, 'v'));
  EXPECT_EQ(status_line(client.read_to_close()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_FALSE(body_handled_);
}

// A chunked body's trailer is read with the body and dropped: the handler's fields stay the head's.
TEST_F(HttpServerTest, TrailerFieldsDoNotJoinTheHeadsFields) {
  HttpRouter router;
  router.add("POST", "/fields", [](HttpRequest& request) -> Task<HttpResponse> {
    auto read = co_await request.read_body(1024, 5s);
    HttpResponse response;
    response.body = read.body + " " + std::to_string(request.headers.fields().size()) + " " +
                    std::to_string(request.headers.count("x-t"));
    co_return response;
  });
  serve(std::move(router));
  RawClient client(server_->port());
  client.send("POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nok\r\n0\r\nx-t: v\r\n\r\n");
  EXPECT_EQ(body_of(client.read_answer()), "ok 2 0");
}

// A body that came whole with its head is taken without a wait; one still on its way, or one
// the client sends only after a "100 Continue", is left to `read_body`, which carries the same
// read on. A declared length over the limit is refused at once.
TEST_F(HttpServerTest, ABodyThatCameWithItsHeadIsTakenAtOnceAndTheRestIsLeftToTheRead) {
  std::atomic<bool> waiting{false};
  HttpRouter router;
  router.add("POST", "/once", [&](HttpRequest& request) -> Task<HttpResponse> {
    std::optional<BodyRead> read = request.body_at_once(16);
    const bool at_once = read.has_value();
    if (!read) {
      waiting = true;
      read.emplace(co_await request.read_body(16, 20s));
    }
    if (read->outcome == BodyOutcome::too_large) co_return HttpResponse::empty(413);
    if (read->outcome == BodyOutcome::failed) co_return HttpResponse::empty(400);
    HttpResponse response;
    response.body = (at_once ? "at once:" : "waited:") + read->body;
    co_return response;
  });
  serve(std::move(router));
  const std::string head = "POST /once HTTP/1.1\r\nHost: x\r\n";
  {
    RawClient client(server_->port());
    client.send(head + "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body_of(client.read_answer()), "at once:hello");
    client.send(head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(body_of(client.read_answer()), "at once:ok");
  }
  {
    RawClient client(server_->port());
    client.send(head + "Content-Length: 5\r\n\r\nhel");
    while (!waiting) std::this_thread::yield();
    client.send("lo");
    EXPECT_EQ(body_of(client.read_answer()), "waited:hello");
  }
  // Cut after the last chunk's size line: the parser has seen the held bytes and waits for the
  // end of the trailer.
  for (const std::string data : {"", "2\r\nok\r\n"}) {
    RawClient client(server_->port());
    waiting = false;
    client.send(head + "Transfer-Encoding: chunked\r\n\r\n" + data + "0\r\n");
    while (!waiting) std::this_thread::yield();
    client.send("\r\n");
    EXPECT_EQ(body_of(client.read_answer()), data.empty() ? "waited:" : "waited:ok");
  }
  // The same cut, then one byte of the closing line and the end of the stream: that byte comes in
  // a read of its own, after which the parser is not handed four bytes again.
  for (const std::string data : {"", "2\r\nok\r\n"}) {
    RawClient client(server_->port());
    waiting = false;
    client.send(head + "Transfer-Encoding: chunked\r\n\r\n" + data + "0\r\n");
    while (!waiting) std::this_thread::yield();
    client.send("\r");
    client.shutdown_send();
    EXPECT_EQ(status_line(client.read_to_close()), "HTTP/1.1 400 Bad Request");
  }
  {
    RawClient client(server_->port());
    client.send(head + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_answer(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_EQ(body_of(client.read_answer()), "waited:hello");
  }
  {
    RawClient client(server_->port());
    client.send(head + "Content-Length: 17\r\n\r\n" + std::string(17, 'b'));
    EXPECT_EQ(status_line(client.read_to_close()), "HTTP/1.1 413 Payload Too Large");
  }
}

// A field value of 65,534 bytes or more is more than Beast's fields can hold; with a head limit
// that lets such a trailer in whole, the request is refused and the server goes on serving.
TEST_F(HttpServerTest, AFieldTooLongForTheParserEndsOnlyItsOwnRequest) {
  HttpServerOptions options;
  options.header_limit = 256 * 1024;
  serve(echo_router(size_t{1} << 20, 30s), options);
  {
    RawClient client(server_->port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nx-t: " +
                std::string(65'534, 'v') + "\r\n\r\n");
    EXPECT_EQ(status_line(client.read_to_close()), "HTTP/1.1 413 Payload Too Large");
  }
  RawClient next(server_->port());
  next.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(body_of(next.read_answer()), "ok");
  EXPECT_TRUE(runtime_->block_on(server_->stop(5s)));
  EXPECT_EQ(server_->open_connections(), 0u);
  server_.reset();
}

// A body source that fails by throwing, as a stand-in for any failure no handler catches.
class ThrowingSource : public BodySource {
 public:
  Task<Result<BodyFrame>> next() override {
    throw std::runtime_error("source broke");
    co_return BodyFrame();
  }
};

uint64_t panicked_connections() {
  uint64_t total = 0;
  for (const auto& [key, count] : process_event_log().problem_counts()) {
    if (std::get<1>(key) == "http_connection" && std::get<2>(key) == "panicked") total += count;
  }
  return total;
}

TEST_F(HttpServerTest, AFailureThatEscapesAConnectionClosesItAndIsLogged) {
  HttpRouter router;
  router.add("GET", "/broken", [](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.stream = std::make_shared<ThrowingSource>();
    co_return response;
  });
  serve(std::move(router));
  const uint64_t before = panicked_connections();
  RawClient client(server_->port());
  client.send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(client.read_to_close()), "HTTP/1.1 200 OK");  // the head, then the end
  EXPECT_TRUE(runtime_->block_on(server_->stop(5s)));
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(panicked_connections(), before + 1);
  server_.reset();
}

TEST_F(HttpServerTest, HeadTheParserRefusesGets400WithAnEmptyBody) {
  serve(echo_router(16, 5s));
  RawClient client(server_->port());
  client.send("POST /echo HTTP/1.1\r\nBad Header\r\n\r\n");
  std::string answer = client.read_to_close();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(answer), "");
}

TEST_F(HttpServerTest, StreamsAnAnswerInChunks) {
  struct Frames : BodySource {
    std::vector<std::string> frames{"one ", "two ", "three"};
    size_t next_index = 0;
    HeldFrame held;
    Task<Result<BodyFrame>> next() override {
      if (next_index == frames.size()) co_return BodyFrame();
      co_return held.lend(frames[next_index++]);
    }
  };
  HttpRouter router;
  router.add("GET", "/stream", [](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.stream = std::make_shared<Frames>();
    // Framing fields of the handler's give way to the server's own.
    response.headers = {{"content-length", "99"}, {"Connection", "keep-alive"}, {"x-kept", "yes"}};
    co_return response;
  });
  serve(std::move(router));
  RawClient client(server_->port());
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = client.read_to_close();
  const std::string head = ascii_lower(answer.substr(0, answer.find("\r\n\r\n") + 2));
  EXPECT_EQ(head,
            "http/1.1 200 ok\r\nx-kept: yes\r\ntransfer-encoding: chunked\r\nconnection: close\r\n");
  EXPECT_EQ(body_of(answer), "4\r\none \r\n4\r\ntwo \r\n5\r\nthree\r\n0\r\n\r\n");
}

// A source with its frames at hand, behind a head held back for the first frame, and answers too
// large for the socket to take at once: each arrives whole, in order, on a connection kept alive;
// a source that fails before its first frame still lets the head leave, and the connection ends
// without the body's end.
TEST_F(HttpServerTest, AnswersLeaveWholeWhetherTheSocketTakesThemAtOnceOrNot) {
  // Gives its frames without a wait; says it has ended once the last one is out.
  struct AtHand : BodySource {
    std::vector<std::string> frames;
    bool fails = false;
    size_t next_index = 0;
    HeldFrame held;
    Task<Result<BodyFrame>> next() override { co_return *next_at_once(); }
    std::optional<Result<BodyFrame>> next_at_once() override {
      if (fails) return Result<BodyFrame>(Error{"broken"});
      if (next_index == frames.size()) return BodyFrame();
      return held.lend(frames[next_index++]);
    }
    bool ended() const override { return next_index == frames.size(); }
  };
  const std::string large(8 << 20, 'x');
  HttpRouter router;
  router.add("GET", "/{kind}", [&](HttpRequest& request) -> Task<HttpResponse> {
    HttpResponse response;
    const std::string kind = request.params["kind"];
    if (kind == "plain") {
      response.body = large;
      co_return response;
    }
    auto source = std::make_shared<AtHand>();
    source->frames = kind == "large" ? std::vector<std::string>{large} : std::vector<std::string>{"one ", "two"};
    source->fails = kind == "broken";
    response.stream = source;
    response.head_with_first_frame = true;
    co_return response;
  });
  serve(std::move(router));
  RawClient client(server_->port());
  client.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(client.read_through("0\r\n\r\n")), "4\r\none \r\n3\r\ntwo\r\n0\r\n\r\n");
  // Compared whole, but not printed: a mismatch of mebibytes would bury the failure.
  client.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(body_of(client.read_answer()) == large);
  client.send("GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(body_of(client.read_to_close()) == "800000\r\n" + large + "\r\n0\r\n\r\n");

  RawClient broken(server_->port());
  broken.send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = broken.read_to_close();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), "");
}

TEST_F(HttpServerTest, RefusedConnectionsCloseWithoutAWord) {
  HttpServerOptions options;
  std::atomic<int> checked{0};
  options.admit = [&](const ConnectionInfo& info) -> Task<bool> {
    checked++;
    co_return info.local_port != 0 && info.peer_port == 0;  // never true: refuse every peer
  };
  serve(echo_router(16, 5s), options);
  RawClient client(server_->port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.read_to_close(), "");
  EXPECT_EQ(checked, 1);
}

TEST_F(HttpServerTest, IdleConnectionsCloseAtTheHeaderTimeLimit) {
  HttpServerOptions options;
  options.header_timeout = 50ms;
  serve(echo_router(16, 5s), options);
  RawClient client(server_->port());
  EXPECT_EQ(client.read_to_close(), "");
}

TEST_F(HttpServerTest, PastTheUnmarkedCapTheOldestUnmarkedConnectionCloses) {
  HttpRouter router;
  router.add("GET", "/mark", [](HttpRequest& request) -> Task<HttpResponse> {
    request.mark_connection();
    co_return HttpResponse::json(200, "{}");
  });
  HttpServerOptions options;
  options.max_unmarked_connections = 2;
  serve(std::move(router), options);
  const std::string mark = "GET /mark HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient marked(server_->port());
  marked.send(mark);
  EXPECT_EQ(status_line(marked.read_answer()), "HTTP/1.1 200 OK");
  RawClient oldest(server_->port());
  RawClient second(server_->port());
  RawClient newest(server_->port());  // served at once, the oldest unmarked one makes room
  newest.send(mark);
  EXPECT_EQ(status_line(newest.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(oldest.read_to_close(), "");
  for (RawClient* open : {&marked, &second}) {
    open->send(mark);
    EXPECT_EQ(status_line(open->read_answer()), "HTTP/1.1 200 OK");
  }
}

// Only a connection with nothing of a request begun makes room: a silent one first, the oldest
// first, then one heard from more than once, then the one heard from longest ago. One with part
// of a head in and one whose request is in its handler are passed over, and when no other is left
// the newcomer is closed instead.
TEST_F(HttpServerTest, OnlyAConnectionWithNoRequestBegunMakesRoom) {
  AsyncGate release;
  std::atomic<bool> late_waits{false};
  HttpRouter router;
  router.add("GET", "/hello", [](HttpRequest& request) -> Task<HttpResponse> {
    co_return HttpResponse::json(request.mark_connection_heard() ? 200 : 500, "{}");
  });
  router.add("GET", "/late", [&](HttpRequest& request) -> Task<HttpResponse> {
    late_waits = true;
    co_await release.wait_open();
    co_return HttpResponse::json(request.mark_connection_heard() ? 200 : 500, "{}");
  });
  HttpServerOptions options;
  options.max_unmarked_connections = 4;
  serve(std::move(router), options);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string half_hello = "GET /hello HTTP/1.1\r\n";
  // A greeting the test sends where the connection may have made room: answered, it ends.
  const std::string last_hello = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto greet = [&](RawClient& client) {
    client.send(hello);
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  };
  auto made_room = [&](RawClient& client) {
    client.send(last_hello);
    EXPECT_EQ(client.read_to_close(), "");
  };
  RawClient heard(server_->port());
  greet(heard);
  RawClient again(server_->port());
  greet(again);
  greet(again);
  RawClient partial(server_->port());
  partial.send(half_hello);
  RawClient silent(server_->port());
  RawClient late(server_->port());  // the silent one makes room, though three are older
  late.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!late_waits) std::this_thread::yield();
  made_room(silent);
  RawClient newer(server_->port());  // then the one that greeted twice, though one heard from is older
  greet(newer);
  made_room(again);
  RawClient newest(server_->port());  // then the one heard from longest ago
  greet(newest);
  made_room(heard);
  newer.send(half_hello);
  newest.send(half_hello);
  RawClient refused(server_->port());  // none may make room: the newcomer is closed
  made_room(refused);
  release.open();
  EXPECT_EQ(status_line(late.read_answer()), "HTTP/1.1 200 OK");
  for (RawClient* open : {&partial, &newer, &newest}) {
    open->send("Host: x\r\n\r\n");
    EXPECT_EQ(status_line(open->read_answer()), "HTTP/1.1 200 OK");
  }
}

// A connection that makes room is closed as the newcomer enters, not later on its own loop: its
// client, about to send the request that follows its greeting, sees the close before it sends,
// even while that loop is busy.
TEST_F(HttpServerTest, AConnectionMakingRoomIsClosedAtOnceThoughItsLoopIsBusy) {
  std::promise<void> loop_busy, release;
  std::shared_future<void> released = release.get_future().share();
  HttpRouter router;
  router.add("GET", "/hello", [](HttpRequest& request) -> Task<HttpResponse> {
    co_return HttpResponse::json(request.mark_connection_heard() ? 200 : 500, "{}");
  });
  router.add("GET", "/mark", [](HttpRequest& request) -> Task<HttpResponse> {
    co_return HttpResponse::json(request.mark_connection() ? 200 : 500, "{}");
  });
  router.add("GET", "/busy", [&](HttpRequest&) -> Task<HttpResponse> {
    loop_busy.set_value();
    released.wait();  // holds this loop's thread, as long work on it would
    co_return HttpResponse::json(200, "{}");
  });
  HttpServerOptions options;
  options.max_unmarked_connections = 2;
  // Accepting on loop 1, the server hands the four connections below to loops 0, 1, 0 and 1.
  server_ = HttpServer::bind(runtime_->loop(1), "127.0.0.1", 0, std::move(router), options);
  ASSERT_TRUE(server_);
  server_->start();
  auto ask = [](RawClient& client, const std::string& path) {
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return status_line(client.read_answer());
  };
  RawClient greeted(server_->port());  // loop 0
  EXPECT_EQ(ask(greeted, "/hello"), "HTTP/1.1 200 OK");
  RawClient marked(server_->port());  // loop 1
  EXPECT_EQ(ask(marked, "/mark"), "HTTP/1.1 200 OK");
  RawClient busy(server_->port());  // loop 0, held by its handler
  busy.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  loop_busy.get_future().wait();
  RawClient newcomer(server_->port());  // loop 1: the greeted one makes room
  EXPECT_EQ(ask(newcomer, "/hello"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(greeted.sees_close());
  release.set_value();
  EXPECT_EQ(status_line(busy.read_answer()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, HandlerMayCloseWithoutAnAnswer) {
  HttpRouter router;
  router.add("GET", "/none", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::none(); });
  serve(std::move(router));
  RawClient client(server_->port());
  client.send("GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_to_close(), "");
}

TEST_F(HttpServerTest, GracefulStopFinishesTheAnswerInProgressAndClosesIdleConnections) {
  AsyncGate release;
  std::atomic<bool> entered{false};
  HttpRouter router;
  router.add("GET", "/slow", [&](HttpRequest&) -> Task<HttpResponse> {
    entered = true;
    co_await release.wait_open();
    co_return HttpResponse::json(200, "{}");
  });
  serve(std::move(router));
  RawClient idle(server_->port());
  RawClient busy(server_->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::yield();
  std::atomic<int> stopped{-1};
  auto stop = [&]() -> Task<void> { stopped = co_await server_->stop(20s) ? 1 : 0; };
  runtime_->spawn(stop());
  EXPECT_EQ(idle.read_to_close(), "");
  release.open();
  std::string answer = busy.read_to_close();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  while (stopped < 0) std::this_thread::yield();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(HttpServerTest, StopGivesUpAtItsDeadline) {
  AsyncGate never;
  std::atomic<bool> entered{false};
  HttpRouter router;
  router.add("GET", "/stuck", [&](HttpRequest&) -> Task<HttpResponse> {
    entered = true;
    co_await never.wait_open();
    co_return HttpResponse::empty(200);
  });
  serve(std::move(router), {.abort_at_stop_deadline = true});
  RawClient stuck(server_->port());
  stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(runtime_->block_on(server_->stop(50ms)));
  EXPECT_EQ(server_->open_connections(), 0u);  // the handler's wait was aborted
  never.open();
}

// A streamed answer relayed from an upstream that sends its head and a first piece and then
// holds the answer open: closing the client's connection alone would leave the relay waiting on
// the upstream read. Past its deadline the stop aborts it and returns once it has ended.
TEST_F(HttpServerTest, StopPastItsDeadlineAbortsARelayedAnswerAndItsUpstreamRead) {
  asio::io_context io;
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.local_endpoint().port()) + "/answer";
  auto client = std::move(HttpClient::create()).value();
  HttpRouter router;
  router.add("GET", "/relay", [&](HttpRequest&) -> Task<HttpResponse> {
    ClientRequest request;
    request.url = url;
    auto opened = co_await client->open(std::move(request));
    if (!opened.ok()) co_return HttpResponse::empty(502);
    HttpResponse response;
    response.stream = std::move(*opened);
    co_return response;
  });
  serve(std::move(router), {.abort_at_stop_deadline = true});
  const uint64_t before = panicked_connections();
  RawClient agent(server_->port());
  agent.send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n");
  tcp::socket held = upstream.accept();
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    asio::read(held, asio::buffer(&c, 1));
    head += c;
  }
  asio::write(held, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")));
  EXPECT_NE(agent.read_through("first\r\n").find("HTTP/1.1 200 OK"), std::string::npos);

  EXPECT_FALSE(runtime_->block_on(server_->stop(50ms)));
  ASSERT_EQ(server_->open_connections(), 0u);
  boost::system::error_code ec;
  held.read_some(asio::buffer(&c, 1), ec);  // the relay gave the upstream connection up
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(agent.read_to_close(), "");  // cut short: no last chunk
  EXPECT_EQ(panicked_connections(), before);  // an abort is no failure of the connection
}

// A handler busy in blocking work does not see the abort; the stop's wait ends once the work
// returns and the connection's task ends.
TEST_F(HttpServerTest, StopPastItsDeadlineWaitsForAHandlersBlockingWork) {
  std::atomic<bool> entered{false}, released{false}, work_done{false};
  HttpRouter router;
  router.add("GET", "/blocking", [&](HttpRequest&) -> Task<HttpResponse> {
    entered = true;
    run_blocking([&] { released.wait(false); });
    work_done = true;
    co_return HttpResponse::json(200, "{}");
  });
  serve(std::move(router), {.abort_at_stop_deadline = true});
  RawClient busy(server_->port());
  busy.send("GET /blocking HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::yield();
  std::atomic<int> stopped{-1};
  auto stop = [&]() -> Task<void> {
    stopped = co_await server_->stop(50ms) ? 1 : 0;
    stopped.notify_all();
  };
  runtime_->spawn(stop());
  EXPECT_EQ(busy.read_to_close(), "");  // the abort closed the connection
  released = true;
  released.notify_all();
  stopped.wait(-1);
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(work_done);
  EXPECT_EQ(server_->open_connections(), 0u);
}

// Stop, at once: an idle connection closes unanswered; a head or a body still arriving is
// answered 503 with "connection: close" and its handler never gets the body.
TEST_F(HttpServerTest, StopAnswers503ToRequestsStillArrivingAndClosesIdleConnections) {
  std::atomic<bool> reading{false};
  HttpRouter router;
  router.add("POST", "/echo", [&](HttpRequest& request) -> Task<HttpResponse> {
    reading = true;
    auto read = co_await request.read_body(1024, 20s);
    if (read.outcome == BodyOutcome::complete) body_handled_ = true;
    co_return HttpResponse::json(200, "{}");
  });
  serve(std::move(router));
  RawClient idle(server_->port());
  RawClient half_head(server_->port());
  RawClient half_body(server_->port());
  half_head.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le");
  half_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n123456");
  while (!reading) std::this_thread::yield();
  EXPECT_TRUE(runtime_->block_on(server_->stop(30s)));
  EXPECT_EQ(idle.read_to_close(), "");
  for (RawClient* cut : {&half_head, &half_body}) {
    bool reset = true;
    std::string answer = cut->read_to_close(&reset);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(reset);
  }
  EXPECT_FALSE(body_handled_);
  server_.reset();
}

TEST_F(HttpServerTest, AtTheTotalCapANewConnectionClosesUnanswered) {
  HttpRouter router;
  router.add("GET", "/", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::json(200, "{}"); });
  HttpServerOptions options;
  options.max_total_connections = 2;
  serve(std::move(router), options);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto first = std::make_unique<RawClient>(server_->port());
  RawClient second(server_->port());
  for (RawClient* open : {first.get(), &second}) {
    open->send(get);
    EXPECT_EQ(status_line(open->read_answer()), "HTTP/1.1 200 OK");
  }
  RawClient refused(server_->port());
  refused.send(get);
  EXPECT_EQ(refused.read_to_close(), "");
  first.reset();
  while (server_->open_connections() > 1) std::this_thread::yield();
  RawClient later(server_->port());
  later.send(get);
  EXPECT_EQ(status_line(later.read_answer()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ASlowAdmissionCheckHoldsUpOnlyItsOwnConnection) {
  AsyncGate release;
  std::atomic<int> checks{0};
  HttpRouter router;
  router.add("GET", "/", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::json(200, "{}"); });
  HttpServerOptions options;
  options.admit = [&](const ConnectionInfo&) -> Task<bool> {
    if (checks++ == 0) co_await release.wait_open();
    co_return true;
  };
  serve(std::move(router), options);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient slow(server_->port());
  while (checks == 0) std::this_thread::yield();
  RawClient quick(server_->port());
  quick.send(get);
  EXPECT_EQ(status_line(quick.read_answer()), "HTTP/1.1 200 OK");
  release.open();
  slow.send(get);
  EXPECT_EQ(status_line(slow.read_answer()), "HTTP/1.1 200 OK");
}

// Each accepted connection goes to the loop with the fewest open connections; equals in turn.
TEST(HttpServerLoops, AcceptedConnectionsGoToTheLoopWithFewestTiesInTurn) {
  RuntimeConfig config;
  config.worker_threads = 3;
  auto runtime = std::move(AsyncRuntime::start(config)).value();
  HttpRouter router;
  router.add("GET", "/loop", [](HttpRequest&) -> Task<HttpResponse> {
    auto loop = AsyncRuntime::loop_of(co_await asio::this_coro::executor);
    co_return HttpResponse::json(200, loop ? std::to_string(loop->index) : "none");
  });
  auto server = HttpServer::bind(runtime->executor(), "127.0.0.1", 0, std::move(router), {});
  ASSERT_TRUE(server);
  server->start();
  auto loop_of = [](RawClient& client) {
    client.send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n");
    return body_of(client.read_answer());
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(server->port()));
  EXPECT_EQ(loop_of(*clients[0]), "0");
  EXPECT_EQ(loop_of(*clients[1]), "1");
  EXPECT_EQ(loop_of(*clients[2]), "2");
  clients[1].reset();
  while (server->open_connections() > 2) std::this_thread::yield();
  RawClient refill(server->port());
  EXPECT_EQ(loop_of(refill), "1");  // the only loop with fewer
  RawClient next(server->port());
  EXPECT_EQ(loop_of(next), "2");    // all equal again: the turn goes on after loop 1
  runtime->block_on(server->stop(2s));
}

// Only a connection that opens with the HTTP/2 preface speaks HTTP/2: another version, or the
// preface after a request, is closed unanswered.
TEST_F(HttpServerTest, ClosesAnotherVersionAndALatePrefaceUnanswered) {
  HttpRouter router;
  router.add("GET", "/", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::empty(200); });
  serve(std::move(router));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (const std::string& opening : {std::string("GET / HTTP/3.0\r\nHost: x\r\n\r\n"),
                                     std::string("PRI * HTTP/2.1\r\n\r\nSM\r\n\r\n"),
                                     "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + preface}) {
    RawClient client(server_->port());
    client.send(opening);
    bool reset = true;
    const std::string answer = client.read_to_close(&reset);
    EXPECT_EQ(answer.find("HTTP/2"), std::string::npos) << opening;
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK") == 0, opening.starts_with("GET / HTTP/1.1")) << opening;
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK", 1), std::string::npos) << opening;
    EXPECT_FALSE(reset) << opening;
  }
}

}  // namespace
}  // namespace lanternwick
