// A fast provider stand-in for the proxy bench: serves Claude-shaped answers on 127.0.0.1 until
// SIGTERM or SIGINT, so that the upstream is never what a proxy run waits on. bench/proxy_bench.sh
// points `lanternwick serve` and nginx at it and also drives it directly.
// POST /v1/messages reads the request body and answers a small JSON message with its token usage,
// or, when the body asks for "stream":true, an event stream of about `stream bytes` (default
// 100,000,000): message_start, content_block_delta events in 64 KiB frames, message_delta and
// message_stop.
// Usage: bench_provider_fake [port] [worker threads] [stream bytes]   (port 0 or absent: the
// system picks; the chosen port is printed on the first line of standard output)
#include <cstdlib>
#include <string>

#include "bench/bench_server.h"

using namespace lanternwick;

namespace {

constexpr char kMessage[] =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})";

constexpr char kStart[] =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-5\","
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n";
constexpr char kEnd[] =
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":25000}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
constexpr size_t kFrameBytes = 64 * 1024;
constexpr size_t kBodyLimit = size_t{1} << 20;

// One 64 KiB frame of text delta events (each about 4 KiB of text).
std::string delta_frame() {
  const std::string event = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                            "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                            std::string(4000, 'x') + "\"}}\n\n";
  std::string frame;
  while (frame.size() + event.size() <= kFrameBytes) frame += event;
  return frame;
}

class EventStream final : public BodySource {
 public:
  explicit EventStream(size_t bytes) : left_(bytes) {}

  Task<Result<BodyFrame>> next() override {
    if (!started_) {
      started_ = true;
      co_return lend(kStart);
    }
    if (left_ == 0) {
      if (ended_) co_return BodyFrame();
      ended_ = true;
      co_return lend(kEnd);
    }
    static const std::string frame = delta_frame();
    left_ = left_ > frame.size() ? left_ - frame.size() : 0;
    co_return lend(frame);
  }

 private:
  BodyFrame lend(std::string_view text) {
    piece_ = text;
    return BodyFrame(&piece_, 1);
  }

  std::string_view piece_;
  size_t left_;
  bool started_ = false;
  bool ended_ = false;
};

HttpRouter provider_router(size_t stream_bytes) {
  HttpRouter router;
  router.add("POST", "/v1/messages", [stream_bytes](HttpRequest& request) -> Task<HttpResponse> {
    const std::chrono::milliseconds time_limit = std::chrono::seconds(10);
    BodyRead body = co_await request.read_body(kBodyLimit, time_limit);
    if (body.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
    if (body.body.find(R"("stream":true)") == std::string::npos) co_return HttpResponse::json(200, kMessage);
    HttpResponse response;
    response.headers.add("content-type", "text/event-stream");
    response.stream = std::make_shared<EventStream>(stream_bytes);
    co_return response;
  });
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const size_t workers = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 0;
  const size_t stream_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t{100'000'000};
  return bench::serve_until_stopped(provider_router(stream_bytes), static_cast<uint16_t>(port), workers);
}
