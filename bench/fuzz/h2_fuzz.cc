// libFuzzer target: the HTTP server's HTTP/2 sessions, as a client that opened with the preface
// meets them: the input is what follows the preface, handed to the session the connection uses
// in pieces of a size the first byte picks, with the loop run and the session's output taken after
// each, as the connection's reader and writer do. The routes read the body (at once or in a
// wait), answer whole, streamed, headless or not at all, and watch the client. The second byte
// picks whether the server's stop begins (before or after the input) and whether bodies are let
// through it. Once the input is in, the connection goes: every handler must then end, and none may
// outlive its session.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "async/http/h2_session.h"
#include "async/http/http_server.h"
#include "bench/fuzz/fuzz_support.h"

using namespace lanternwick;
using namespace std::chrono_literals;

namespace {

// Gives the text back in three frames, the last one with the end when it is short.
class ThreeFrames : public BodySource {
 public:
  explicit ThreeFrames(std::string text) : text_(std::move(text)) {}
  Task<Result<BodyFrame>> next() override {
    if (auto now = next_at_once()) co_return std::move(*now);
    co_return BodyFrame{};
  }
  std::optional<Result<BodyFrame>> next_at_once() override {
    if (at_ >= text_.size() || given_ == 3) return Result<BodyFrame>(BodyFrame{});
    const size_t size = given_ == 2 ? text_.size() - at_ : (text_.size() - at_ + 2) / 3;
    ++given_;
    std::string piece = text_.substr(at_, size == 0 ? 1 : size);
    at_ += piece.size();
    return Result<BodyFrame>(held_.lend(std::move(piece)));
  }

 private:
  std::string text_;
  size_t at_ = 0;
  int given_ = 0;
  HeldFrame held_;
};

HttpRouter routes() {
  HttpRouter router;
  router.add("GET", "/{*path}", [](HttpRequest& request) -> Task<HttpResponse> {
    HttpResponse response = HttpResponse::json(200, "{\"path\":\"" + request.path + "\"}");
    response.headers.add("X-Host", std::string(request.headers.first("host").value_or("")));
    response.headers.add("Connection", "keep-alive");
    co_return response;
  });
  router.add("HEAD", "/{*path}", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::json(200, "{}"); });
  router.add("POST", "/{*path}", [](HttpRequest& request) -> Task<HttpResponse> {
    std::optional<BodyRead> read = request.body_at_once(4096);
    if (!read) read = co_await request.read_body(4096, 60s);
    if (read->outcome == BodyOutcome::too_large) co_return HttpResponse::empty(413);
    if (read->outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
    HttpResponse response;
    response.body = std::move(read->body);
    co_return response;
  });
  router.add("PUT", "/{*path}", [](HttpRequest& request) -> Task<HttpResponse> {
    LeavingWatch watch = request.watch_leaving([] {});
    BodyRead read = co_await request.read_body(65536, 60s);
    if (read.outcome != BodyOutcome::complete) co_return HttpResponse::none();
    HttpResponse response;
    response.stream = std::make_shared<ThreeFrames>(std::move(read.body));
    co_return response;
  });
  router.add("DELETE", "/{*path}", [](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::none(); });
  return router;
}

// Runs the handlers and takes what the session has to send, as the connection's writer does,
// until neither has anything more to do.
void settle(boost::asio::io_context& io, H2Session& session) {
  for (;;) {
    const size_t ran = io.poll();
    io.restart();
    bool sent = false;
    for (;;) {
      auto out = session.output();
      if (!out || out->empty()) break;
      sent = true;
    }
    if (ran == 0 && !sent) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const HttpRouter router = routes();
  const size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 64 : 1);
  const uint8_t how = data[1];
  std::span<const uint8_t> input(data + 2, size - 2);

  boost::asio::io_context io;
  std::atomic<bool> stopping{false};
  H2Settings settings{.router = &router,
                      .header_limit = 16 * 1024,
                      .finish_bodies_at_stop = (how & 4) != 0,
                      .stopping = &stopping,
                      .local_address = "127.0.0.1:1",
                      .peer_address = "127.0.0.1:2"};
  auto session = H2Session::make(io.get_executor(), std::move(settings));
  if (!session) fuzz::fail("no session");
  auto stop = [&] {
    stopping = true;
    session->finish();
  };
  if (how & 1) stop();
  const std::string_view preface = kH2Preface;
  bool open = session->receive({reinterpret_cast<const uint8_t*>(preface.data()), preface.size()});
  if (!open) fuzz::fail("the preface is refused");
  while (open && !input.empty() && !session->over()) {
    const size_t n = std::min(piece, input.size());
    open = session->receive(input.first(n));
    input = input.subspan(n);
    settle(io, *session);
  }
  if (open && (how & 2)) {
    stop();
    settle(io, *session);
  }
  session->end();
  io.poll();
  if (session->running_handlers() != 0) fuzz::fail("a handler outlived its connection");
  return 0;
}
