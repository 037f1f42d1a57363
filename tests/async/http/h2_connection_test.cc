#include "async/http/h2_connection.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async_sync.h"
#include "async/http/http_server.h"
#include "tests/support/child_process.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A blocking HTTP/2 client over nghttp2's own client session, so a test can reset a stream, send
// a header list of its choosing and see the server's GOAWAY.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    int data_frames = 0;
    bool closed = false;
    uint32_t error = 0;  // the RST_STREAM code that closed it
    std::string upload;  // the request body still to send
    size_t uploaded = 0;
    bool hold = false;  // the body's end is held back
  };

  explicit H2Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  int32_t submit(const std::string& method, const std::string& path, const Fields& extra = {},
                 std::optional<std::string> body = std::nullopt, bool hold = false) {
    Fields all{{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> list;
    for (auto& [name, value] : all) {
      list.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_upload;
    const int32_t id = nghttp2_submit_request(session_, nullptr, list.data(), list.size(), body ? &provider : nullptr, nullptr);
    if (body) streams_[id].upload = std::move(*body);
    streams_[id].hold = hold;
    return id;
  }
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Sends a PING and reads until its answer: the server has taken in everything sent before.
  // False when the server closed first.
  bool round_trip() {
    const int acks = ping_acks;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return run_until([this, acks] { return ping_acks > acks; });
  }

  // Sends what is due, then reads until `done` holds; false when the server closed first.
  bool run_until(const std::function<bool()>& done) {
    for (;;) {
      flush();
      if (done()) return true;
      if (closed) return false;
      std::array<uint8_t, 16384> chunk;
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (n > 0) nghttp2_session_mem_recv(session_, chunk.data(), n);
      if (ec) closed = true;
    }
  }
  bool finished(int32_t id) {
    return run_until([this, id] { return streams_[id].closed; });
  }
  void flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(data, static_cast<size_t>(n)), ec);
    }
  }
  Stream& operator[](int32_t id) { return streams_[id]; }

  bool goaway = false;
  int32_t goaway_last = -1;
  int ping_acks = 0;
  bool closed = false;

 private:
  static H2Client& of(void* self) { return *static_cast<H2Client*>(self); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_size,
                       const uint8_t* value, size_t value_size, uint8_t, void* self) {
    Stream& s = of(self).streams_[frame->hd.stream_id];
    const std::string_view n(reinterpret_cast<const char*>(name), name_size);
    if (n == ":status") s.status = std::stoi(std::string(reinterpret_cast<const char*>(value), value_size));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t size, void* self) {
    of(self).streams_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      of(self).goaway = true;
      of(self).goaway_last = frame->goaway.last_stream_id;
    }
    if (frame->hd.type == NGHTTP2_DATA) ++of(self).streams_[frame->hd.stream_id].data_frames;
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++of(self).ping_acks;
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error, void* self) {
    Stream& s = of(self).streams_[id];
    s.closed = true;
    s.error = error;
    return 0;
  }
  static ssize_t read_upload(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* self) {
    Stream& s = of(self).streams_[id];
    const size_t n = std::min(length, s.upload.size() - s.uploaded);
    std::memcpy(buf, s.upload.data() + s.uploaded, n);
    s.uploaded += n;
    if (n == 0 && s.hold) return NGHTTP2_ERR_DEFERRED;
    if (s.uploaded == s.upload.size() && !s.hold) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
};

// `curl --http2-prior-knowledge` against the server; its output with the answer's head (-i).
testing::ChildResult curl(uint16_t port, const std::string& path, std::vector<std::string> more = {},
                          const std::string& input = "") {
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "-i", "--http2-prior-knowledge", "--noproxy", "*"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return testing::run_child(argv, {}, input);
}

std::string answer_body(const std::string& out) { return out.substr(out.find("\r\n\r\n") + 4); }

// Frames that the test lets out one by one: the first at once, each next once `more` opens, then
// the end.
class GatedSource : public BodySource {
 public:
  GatedSource(std::vector<std::string> frames, std::shared_ptr<AsyncGate> more, bool fail_at_end = false)
      : frames_(std::move(frames)), more_(std::move(more)), fail_at_end_(fail_at_end) {}
  Task<Result<BodyFrame>> next() override {
    if (given_ > 0) co_await more_->wait_open();
    if (given_ == frames_.size()) {
      if (fail_at_end_) co_return Error{"The source broke."};
      co_return BodyFrame{};
    }
    co_return held_.lend(frames_[given_++]);
  }

 private:
  std::vector<std::string> frames_;
  std::shared_ptr<AsyncGate> more_;
  bool fail_at_end_;
  size_t given_ = 0;
  HeldFrame held_;
};

class H2ConnectionTest : public ::testing::Test {
 protected:
  H2ConnectionTest() {
    RuntimeConfig config;
    config.worker_threads = 2;
    runtime_ = std::move(AsyncRuntime::start(config)).value();
  }
  ~H2ConnectionTest() override {
    if (server_) runtime_->block_on(server_->stop(2s));
  }
  void serve(HttpRouter router, HttpServerOptions options = {}) {
    server_ = HttpServer::bind(runtime_->executor(), "127.0.0.1", 0, std::move(router), std::move(options));
    ASSERT_TRUE(server_);
    server_->start();
  }
  uint16_t port() const { return server_->port(); }

  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(H2ConnectionTest, AnswersGetPostAndStreamedAnswersToCurl) {
  HttpRouter router;
  HttpHandler hello = [](HttpRequest& request) -> Task<HttpResponse> {
    HttpResponse response = HttpResponse::json(201, "{\"hi\":\"" + request.params["name"] + "\"}");
    response.headers.add("X-Seen-Host", std::string(request.headers.first("host").value_or("none")));
    response.headers.add("X-Query", request.query.value_or("none"));
    response.headers.add("Connection", "keep-alive");  // connection-specific: not sent over HTTP/2
    co_return response;
  };
  router.add("GET", "/hello/{name}", hello);
  router.add("HEAD", "/hello/{name}", hello);
  router.add("POST", "/echo", [](HttpRequest& request) -> Task<HttpResponse> {
    auto read = co_await request.read_body(1 << 20, 30s);
    if (read.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
    co_return HttpResponse::json(200, std::to_string(read.body.size()) + ":" + read.body.substr(0, 8));
  });
  router.add("GET", "/stream", [](HttpRequest&) -> Task<HttpResponse> {
    auto open = std::make_shared<AsyncGate>(true);
    HttpResponse response;
    response.stream = std::make_shared<GatedSource>(std::vector<std::string>{"one,", "two,", std::string(40000, 'x')}, open);
    co_return response;
  });
  serve(std::move(router));

  auto got = curl(port(), "/hello/ann?x=1");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("HTTP/2 201")) << got.out;
  EXPECT_NE(got.out.find("content-type: application/json\r\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("x-seen-host: 127.0.0.1:" + std::to_string(port()) + "\r\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("x-query: x=1\r\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("connection:"), std::string::npos) << got.out;
  EXPECT_EQ(answer_body(got.out), "{\"hi\":\"ann\"}");

  const std::string upload = "abcdefgh" + std::string(200000, 'u');  // past the stream's window
  got = curl(port(), "/echo", {"--data-binary", "@-"}, upload);
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(answer_body(got.out), std::to_string(upload.size()) + ":abcdefgh");

  got = curl(port(), "/hello/ann", {"--head"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("content-length: 12\r\n"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("\r\n\r\n")) << got.out;  // no body

  got = curl(port(), "/stream");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("HTTP/2 200")) << got.out;
  EXPECT_EQ(answer_body(got.out), "one,two," + std::string(40000, 'x'));
}

TEST_F(H2ConnectionTest, ServesConcurrentStreamsOnOneConnection) {
  auto second_here = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  // The first answer waits for the second request: both must be in progress at once.
  router.add("GET", "/first", [second_here](HttpRequest& request) -> Task<HttpResponse> {
    co_await second_here->wait_open();
    co_return HttpResponse::json(200, request.peer_address);
  });
  router.add("GET", "/second", [second_here](HttpRequest& request) -> Task<HttpResponse> {
    second_here->open();
    co_return HttpResponse::json(200, request.peer_address);
  });
  serve(std::move(router));
  H2Client client(port());
  const int32_t first = client.submit("GET", "/first");
  const int32_t second = client.submit("GET", "/second");
  ASSERT_TRUE(client.finished(first));
  ASSERT_TRUE(client.finished(second));
  EXPECT_EQ(client[first].status, 200);
  EXPECT_EQ(client[second].status, 200);
  EXPECT_FALSE(client[first].body.empty());
  EXPECT_EQ(client[first].body, client[second].body);  // the same peer: one connection
}

TEST_F(H2ConnectionTest, RefusesAHeaderListOverTheLimitWithoutItsHandler) {
  std::atomic<int> handled{0};
  HttpRouter router;
  router.add("GET", "/", [&handled](HttpRequest&) -> Task<HttpResponse> {
    ++handled;
    co_return HttpResponse::empty(204);
  });
  serve(std::move(router), {.header_limit = 4096});
  H2Client client(port());
  // Each field counts its name, its value and 32 bytes, as the peer's SETTINGS says: the pseudo
  // fields take 174 here, the pad's name and room 37.
  const int32_t under = client.submit("GET", "/", {{"x-pad", std::string(4096 - 174 - 37, 'p')}});
  const int32_t over = client.submit("GET", "/", {{"x-pad", std::string(4096 - 174 - 37 + 1, 'p')}});
  ASSERT_TRUE(client.finished(under));
  ASSERT_TRUE(client.finished(over));
  EXPECT_EQ(client[under].status, 204);
  EXPECT_EQ(client[over].status, 400);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(H2ConnectionTest, StopLetsAStreamingAnswerFinishThenEndsTheConnection) {
  auto more = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  router.add("GET", "/stream", [more](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.stream = std::make_shared<GatedSource>(std::vector<std::string>{"first,", "second"}, more);
    co_return response;
  });
  serve(std::move(router));
  H2Client client(port());
  const int32_t id = client.submit("GET", "/stream");
  ASSERT_TRUE(client.run_until([&] { return client[id].body == "first,"; }));
  auto stopped = std::async(std::launch::async, [this] { return runtime_->block_on(server_->stop(60s)); });
  ASSERT_TRUE(client.run_until([&] { return client.goaway; }));
  EXPECT_EQ(client.goaway_last, id);
  EXPECT_FALSE(client[id].closed);
  more->open();
  ASSERT_TRUE(client.finished(id));
  EXPECT_EQ(client[id].error, 0u);
  EXPECT_EQ(client[id].body, "first,second");
  EXPECT_GE(client[id].data_frames, 2);  // each frame of the source as it came
  EXPECT_FALSE(client.run_until([] { return false; }));  // the server closes the connection
  EXPECT_TRUE(stopped.get());
  server_.reset();
}

// A body still to come when the stop begins is cut and its request answered 503, as over HTTP/1.1.
TEST_F(H2ConnectionTest, StopCutsABodyStillToComeWith503) {
  auto reading = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  router.add("POST", "/upload", [reading](HttpRequest& request) -> Task<HttpResponse> {
    reading->open();
    auto read = co_await request.read_body(1 << 20, 60s);
    co_return HttpResponse::empty(read.outcome == BodyOutcome::complete ? 200 : 400);
  });
  serve(std::move(router));
  H2Client client(port());
  const int32_t id = client.submit("POST", "/upload", {}, "part", true);
  ASSERT_TRUE(client.round_trip());  // the server took the request in
  runtime_->block_on(reading->wait_open());
  auto stopped = std::async(std::launch::async, [this] { return runtime_->block_on(server_->stop(60s)); });
  ASSERT_TRUE(client.finished(id));
  EXPECT_EQ(client[id].status, 503);
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(stopped.get());
  server_.reset();
}

// Handlers whose streams the client reset count until they end: past the cap of 100 a new
// request is refused, and taken again once one has ended.
TEST_F(H2ConnectionTest, ResetStreamsCannotPileUpHandlers) {
  auto release = std::make_shared<AsyncGate>(false);
  auto entered = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  router.add("GET", "/hold", [release, entered](HttpRequest&) -> Task<HttpResponse> {
    entered->open();
    co_await release->wait_open();
    co_return HttpResponse::empty(200);
  });
  router.add("GET", "/free", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::empty(204); });
  serve(std::move(router));
  H2Client client(port());
  for (int i = 0; i < 100; ++i) {  // each reset once its handler runs
    const int32_t id = client.submit("GET", "/hold");
    ASSERT_TRUE(client.round_trip());
    runtime_->block_on(entered->wait_open());
    entered->close();
    client.reset(id);
  }
  const int32_t refused = client.submit("GET", "/free");
  ASSERT_TRUE(client.finished(refused));
  EXPECT_EQ(client[refused].error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  release->open();
  // Once the held handlers end, requests are taken again.
  for (;;) {
    const int32_t again = client.submit("GET", "/free");
    ASSERT_TRUE(client.finished(again));
    if (client[again].status == 204) break;
    EXPECT_EQ(client[again].error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  }
}

// A handler that outlives the stop's deadline is cut at its wait, as over HTTP/1.1, and the stop
// returns once it has ended.
TEST_F(H2ConnectionTest, TheStopDeadlineAbortsAHandlerStillWaiting) {
  auto started = std::make_shared<AsyncGate>(false);
  auto never = std::make_shared<AsyncGate>(false);
  std::atomic<bool> cut{false};
  HttpRouter router;
  router.add("GET", "/stuck", [started, never, &cut](HttpRequest&) -> Task<HttpResponse> {
    started->open();
    try {
      co_await never->wait_open();
    } catch (...) {
      cut = true;
      throw;
    }
    co_return HttpResponse::empty(200);
  });
  serve(std::move(router), {.abort_at_stop_deadline = true});
  H2Client client(port());
  const int32_t id = client.submit("GET", "/stuck");
  ASSERT_TRUE(client.round_trip());  // the server took the request in
  runtime_->block_on(started->wait_open());
  EXPECT_FALSE(runtime_->block_on(server_->stop(10ms)));
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_FALSE(client.finished(id));  // closed, unanswered
  server_.reset();
}

TEST_F(H2ConnectionTest, AClientResetFiresTheWatchAndABrokenSourceResetsTheStream) {
  auto started = std::make_shared<AsyncGate>(false);
  auto left = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  router.add("GET", "/wait", [started, left](HttpRequest& request) -> Task<HttpResponse> {
    LeavingWatch watch = request.watch_leaving([left] { left->open(); });
    started->open();
    co_await left->wait_open();
    co_return HttpResponse::empty(200);
  });
  router.add("GET", "/broken", [](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.stream = std::make_shared<GatedSource>(std::vector<std::string>{"part"}, std::make_shared<AsyncGate>(true), true);
    co_return response;
  });
  serve(std::move(router));
  H2Client client(port());
  const int32_t waiting = client.submit("GET", "/wait");
  ASSERT_TRUE(client.round_trip());  // the server took the request in
  runtime_->block_on(started->wait_open());
  client.reset(waiting);
  client.flush();
  runtime_->block_on(left->wait_open());

  const int32_t broken = client.submit("GET", "/broken");
  ASSERT_TRUE(client.finished(broken));
  EXPECT_EQ(client[broken].status, 200);
  EXPECT_EQ(client[broken].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

// The window is given back only for what the handler has taken: a handler that has not read yet
// holds its client at the stream's first window.
TEST_F(H2ConnectionTest, ABodyWaitsForItsHandlerWithinTheStreamsWindow) {
  auto started = std::make_shared<AsyncGate>(false);
  auto go = std::make_shared<AsyncGate>(false);
  HttpRouter router;
  router.add("POST", "/slow", [started, go](HttpRequest& request) -> Task<HttpResponse> {
    started->open();
    co_await go->wait_open();
    auto read = co_await request.read_body(1 << 20, 60s);
    co_return HttpResponse::json(200, std::to_string(read.body.size()));
  });
  serve(std::move(router));
  H2Client client(port());
  const int32_t id = client.submit("POST", "/slow", {}, std::string(200000, 's'));
  ASSERT_TRUE(client.round_trip());
  runtime_->block_on(started->wait_open());
  ASSERT_TRUE(client.round_trip());
  EXPECT_EQ(client[id].uploaded, 65535u);
  go->open();
  ASSERT_TRUE(client.finished(id));
  EXPECT_EQ(client[id].body, "200000");
}

TEST_F(H2ConnectionTest, ABodyOverTheLimitGetsTheHandlersRefusal) {
  HttpRouter router;
  router.add("POST", "/small", [](HttpRequest& request) -> Task<HttpResponse> {
    auto read = co_await request.read_body(1000, 30s);
    co_return HttpResponse::empty(read.outcome == BodyOutcome::too_large ? 413 : 200);
  });
  serve(std::move(router));
  H2Client client(port());
  // Declared over the limit: refused before a byte is read. Sent over it without a length: the
  // same once the limit is passed.
  const int32_t declared = client.submit("POST", "/small", {{"content-length", "5000"}}, std::string(5000, 'd'));
  const int32_t sent = client.submit("POST", "/small", {}, std::string(5000, 's'));
  const int32_t fits = client.submit("POST", "/small", {}, std::string(1000, 'f'));
  for (int32_t id : {declared, sent, fits}) ASSERT_TRUE(client.finished(id));
  EXPECT_EQ(client[declared].status, 413);
  EXPECT_EQ(client[sent].status, 413);
  EXPECT_EQ(client[fits].status, 200);
}

}  // namespace
}  // namespace lanternwick
