// The HTTP/2 side of the HTTP server: one session per connection whose client opened with the
// HTTP/2 preface (prior knowledge, no TLS), framed by libnghttp2. Each stream is a request that
// goes through the server's router and handlers as an HTTP/1.1 request does; the session knows no
// socket: the connection feeds it what it reads (`receive`) and writes what it gives (`output`),
// so the same code serves a socket and the fuzz target.
// - A request: method from ":method", target from ":path", ":authority" as the "host" field when
//   the client sent none, the other fields as sent; its head bounded by the server's header limit
//   (advertised as SETTINGS_MAX_HEADER_LIST_SIZE, a longer one answered 400 without a handler).
// - A body: DATA frames read through `HttpRequest::read_body` / `body_at_once` with the same limits;
//   the flow-control window is given back only for what the handler has taken.
// - An answer: status and fields without the connection-specific ones, the body whole or from its
//   source frame by frame; a failing source resets the stream (INTERNAL_ERROR).
// - At most `H2Settings::max_streams` streams open and handlers running: a request beyond either
//   is refused (REFUSED_STREAM), so a client that resets its streams cannot pile up handlers.
// Loops: everything, the handlers included, runs on the executor the session was made with (the
// connection's own); nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/http/http_request.h"

struct nghttp2_session;

namespace lanternwick {

struct Connection;
struct H2Stream;

// The opening the client sends before its first frame.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Settings {
  const HttpRouter* router = nullptr;
  size_t header_limit = 64 * 1024;
  size_t max_streams = 100;
  bool finish_bodies_at_stop = false;
  const std::atomic<bool>* stopping = nullptr;  // the server's stop began
  std::string local_address;
  std::string peer_address;
  Connection* connection = nullptr;  // lent to each request for the connection's marking
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // Queues the server's SETTINGS. Nothing when nghttp2 cannot make a session (out of memory).
  static std::shared_ptr<H2Session> make(IoExecutor executor, H2Settings settings);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes bytes the client sent, the preface first, and starts the handlers of the requests they
  // complete. False when the connection must end at once (not the preface, a flood, or a broken
  // session): nothing more is to be sent. A protocol error nghttp2 answers with GOAWAY is no
  // failure here: the GOAWAY goes out and the session then ends.
  bool receive(std::span<const uint8_t> bytes);
  // The next bytes to send, valid until the next call; empty when nothing is due now. Nothing
  // when the session broke.
  std::optional<std::span<const uint8_t>> output();
  // Called whenever there may be new bytes to send (a handler's answer, a frame of its source);
  // bytes that `receive` causes are the caller's to ask for after it.
  void on_output(std::function<void()> wake) { wake_writer_ = std::move(wake); }
  // Called when the last request in progress has ended and the connection is idle.
  void on_idle(std::function<void()> idle) { idle_ = std::move(idle); }

  // The client and the server are through: nothing is to be read and nothing to be sent.
  bool over() const;
  bool wants_read() const;
  // Requests whose head has come and whose stream is still open; an idle connection has none.
  size_t busy_streams() const { return busy_; }
  // Handlers still running (a stream's may outlive it).
  size_t running_handlers() const { return handling_.size(); }
  // Sends GOAWAY with the last stream taken: those finish, no new one is taken.
  void finish();
  // The connection is gone: every stream is left, its watch fires and its body read fails.
  void end();
  // Asks every running handler to end at the wait it is in.
  void cancel_handlers();

 private:
  friend struct H2Callbacks;
  friend struct H2Stream;
  friend std::optional<BodyRead> h2_body_at_once(HttpRequest::Exchange& exchange, size_t limit);
  friend Task<BodyRead> h2_read_body(HttpRequest::Exchange& exchange, size_t limit,
                                     std::chrono::milliseconds time_limit);
  friend LeavingWatch h2_watch_leaving(HttpRequest::Exchange& exchange, std::function<void()> on_gone);
  H2Session(IoExecutor executor, H2Settings settings);
  std::shared_ptr<H2Stream> stream(int32_t id) const;
  void wake_writer() const {
    if (wake_writer_) wake_writer_();
  }
  Task<void> serve_stream(std::shared_ptr<H2Stream> stream);
  Task<void> answer(H2Stream& stream);
  void handler_ended();
  void stream_closed(int32_t id, uint32_t error_code);

  IoExecutor executor_;
  H2Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // requests whose head `receive` completed
  HttpRouter::LastRoute last_route_;
  std::function<void()> wake_writer_;
  std::function<void()> idle_;
  size_t busy_ = 0;
  std::set<std::shared_ptr<H2Stream>> handling_;  // streams whose handler runs, or is about to
  bool gone_ = false;
};

// What HttpRequest's body reads and watch do for a request of an HTTP/2 stream.
std::optional<BodyRead> h2_body_at_once(HttpRequest::Exchange& exchange, size_t limit);
Task<BodyRead> h2_read_body(HttpRequest::Exchange& exchange, size_t limit, std::chrono::milliseconds time_limit);
LeavingWatch h2_watch_leaving(HttpRequest::Exchange& exchange, std::function<void()> on_gone);

}  // namespace lanternwick
