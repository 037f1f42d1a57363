#include "async/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "async/http/server_exchange.h"

namespace lanternwick {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The room each field takes in a header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
constexpr size_t kFieldOverhead = 32;
// The connection's window for request bodies: what the client may send ahead of the handlers
// over all its streams; each stream's own stays at the default 65,535 bytes.
constexpr int32_t kConnectionWindow = 1 << 20;

bool connection_specific(std::string_view name) {
  for (std::string_view each : {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
    if (http_name_equals(name, each)) return true;
  }
  return false;
}

std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request of the connection, from its first HEADERS frame until its handler has ended and
// the stream is closed, whichever is later.
struct H2Stream {
  H2Stream(H2Session& s, int32_t stream_id, const IoExecutor& executor) : session(&s), id(stream_id), wake(executor) {}

  H2Session* session;  // outlives the stream: the stream's handler holds the session
  int32_t id;
  HttpRequest request;
  std::shared_ptr<HttpRequest::Exchange> exchange;
  std::string authority;
  size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;  // its handler has been started
  bool busy = false;       // counted in the session's busy streams

  // The body: `body` holds what has arrived; its first `consumed` bytes are the handler's, and
  // the window is given back for them alone.
  std::string body;
  size_t consumed = 0;
  size_t received = 0;  // every DATA byte, kept or dropped
  bool body_ended = false;
  bool body_started = false;
  bool body_waits = false;
  bool body_dropped = false;  // refused or given up: what else comes is dropped

  HttpResponse response;
  size_t body_sent = 0;  // of a whole body
  std::string frame;     // the source's frame on its way into DATA frames
  size_t frame_sent = 0;
  bool source_ended = false;
  bool deferred = false;  // nghttp2 waits for `resume_data`
  bool answered = false;  // the answer's END_STREAM went out
  bool closed = false;
  bool left = false;      // closed before the answer went out whole, or the connection went

  asio::steady_timer wake;  // a wait for news of the stream, with a time limit
  bool notified = false;
  asio::cancellation_signal cancel;
  std::weak_ptr<LeavingWatch::State> watch;

  void notify() {
    notified = true;
    wake.cancel();
  }
  // Marks the stream left: its watch fires and its waits wake.
  void leave() {
    if (left) return;
    left = true;
    if (auto w = watch.lock(); w && w->active) {
      w->active = false;
      w->on_gone();
    }
    notify();
  }
};

namespace {

enum class Wait { news, timed_out, cancelled };

// Waits for the stream's news until `deadline`. A cancelled wait (the task's) tells so.
Task<Wait> wait_for_news(H2Stream& s, Clock::time_point deadline) {
  if (std::exchange(s.notified, false)) co_return Wait::news;
  s.wake.expires_at(deadline);
  auto [ec] = co_await s.wake.async_wait(asio::as_tuple(asio::deferred));
  if (std::exchange(s.notified, false)) co_return Wait::news;
  co_return ec ? Wait::cancelled : Wait::timed_out;
}

}  // namespace

// The session's nghttp2 callbacks; `user_data` is the session.
struct H2Callbacks {
  static H2Session& of(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& session = of(user_data);
    auto stream = std::make_shared<H2Stream>(session, frame->hd.stream_id, session.executor_);
    stream->request.headers.reserve(16);
    session.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes, size_t name_size,
                    const uint8_t* value_bytes, size_t value_size, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    auto stream = of(user_data).stream(frame->hd.stream_id);
    if (!stream || stream->head_too_large) return 0;
    stream->head_bytes += name_size + value_size + kFieldOverhead;
    if (stream->head_bytes > of(user_data).settings_.header_limit) {
      stream->head_too_large = true;
      return 0;
    }
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_size);
    const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_size);
    HttpRequest& request = stream->request;
    if (name == ":method") {
      request.method = value;
    } else if (name == ":path") {
      request.target = value;
    } else if (name == ":authority") {
      stream->authority = value;
    } else if (!name.starts_with(':')) {
      if (name == "host") request.host_white_space = request.host_white_space || value.find_first_of(" \t") != std::string_view::npos;
      request.headers.add(name, value);
    }
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Session& session = of(user_data);
    auto stream = session.stream(frame->hd.stream_id);
    if (!stream) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->head_done) {
      stream->head_done = true;
      HttpRequest& request = stream->request;
      if (!request.headers.first("host") && !stream->authority.empty()) {
        request.host_white_space = stream->authority.find_first_of(" \t") != std::string::npos;
        request.headers.add("host", stream->authority);
      }
      const auto question = request.target.find('?');
      request.path.assign(request.target, 0, question);
      if (question != std::string::npos) request.query.emplace(request.target, question + 1);
      request.local_address = session.settings_.local_address;
      request.peer_address = session.settings_.peer_address;
      stream->exchange = std::make_shared<HttpRequest::Exchange>(HttpRequest::Exchange{session.settings_.connection, nullptr});
      stream->exchange->stream = stream.get();
      request.exchange = stream->exchange;
      stream->busy = true;
      ++session.busy_;
      session.ready_.push_back(stream);
    }
    if (ends && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      stream->body_ended = true;
      stream->notify();
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data, size_t size,
                        void* user_data) {
    auto stream = of(user_data).stream(stream_id);
    if (!stream || stream->body_dropped || stream->answered) {
      nghttp2_session_consume(ng, stream_id, size);
      return 0;
    }
    stream->received += size;
    stream->body.append(reinterpret_cast<const char*>(data), size);
    stream->notify();
    return 0;
  }

  static int frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto stream = of(user_data).stream(frame->hd.stream_id);
    if (!stream) return 0;
    stream->answered = true;
    // The answer is whole: the rest of a body the handler did not want need not come.
    if (!stream->body_ended) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    of(user_data).stream_closed(stream_id, error_code);
    return 0;
  }

  static ssize_t read_answer(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user_data) {
    auto stream = of(user_data).stream(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Stream& s = *stream;
    if (!s.response.stream) {
      const size_t n = std::min(length, s.response.body.size() - s.body_sent);
      if (n > 0) std::memcpy(buf, s.response.body.data() + s.body_sent, n);
      s.body_sent += n;
      if (s.body_sent == s.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    const size_t n = std::min(length, s.frame.size() - s.frame_sent);
    if (n > 0) {
      std::memcpy(buf, s.frame.data() + s.frame_sent, n);
      s.frame_sent += n;
      if (s.frame_sent == s.frame.size()) {
        s.frame.clear();
        s.frame_sent = 0;
        s.notify();  // the source's next frame may come
      }
    }
    if (s.frame.empty() && s.source_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
};

H2Session::H2Session(IoExecutor executor, H2Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

std::shared_ptr<H2Session> H2Session::make(IoExecutor executor, H2Settings settings) {
  std::shared_ptr<H2Session> self(new H2Session(std::move(executor), std::move(settings)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_server_new2(&self->session_, callbacks, self.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return nullptr;
  const std::array<nghttp2_settings_entry, 2> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(self->settings_.max_streams)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(self->settings_.header_limit)},
  }};
  if (nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0 ||
      nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return nullptr;
  }
  return self;
}

std::shared_ptr<H2Stream> H2Session::stream(int32_t id) const {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

bool H2Session::receive(std::span<const uint8_t> bytes) {
  if (gone_) return false;
  const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  // Started only now, outside nghttp2's callbacks: a handler may answer before its first wait.
  for (auto& stream : std::exchange(ready_, {})) {
    H2Stream& s = *stream;
    if (s.closed) continue;  // reset in the same bytes
    // A stream the client reset leaves its handler running until it notices: the handlers too are
    // capped, or a client that opens and resets streams would start handlers without end.
    if (running_handlers() >= settings_.max_streams) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    handling_.insert(stream);
    asio::co_spawn(executor_, serve_stream(stream), asio::bind_cancellation_slot(s.cancel.slot(), [](std::exception_ptr) {}));
  }
  return used >= 0;
}

std::optional<std::span<const uint8_t>> H2Session::output() {
  const uint8_t* data = nullptr;
  const ssize_t size = nghttp2_session_mem_send(session_, &data);
  if (size < 0) return std::nullopt;
  return std::span<const uint8_t>(data, static_cast<size_t>(size));
}

bool H2Session::over() const { return gone_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)); }

bool H2Session::wants_read() const { return !gone_ && nghttp2_session_want_read(session_); }

void H2Session::finish() {
  if (gone_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  // A body read waiting for the client learns of the stop now, as over HTTP/1.1.
  if (!settings_.finish_bodies_at_stop) {
    for (auto& [id, stream] : streams_) stream->notify();
  }
  wake_writer();
}

void H2Session::end() {
  gone_ = true;
  for (auto& [id, stream] : streams_) stream->leave();
}

void H2Session::cancel_handlers() {
  const auto running = handling_;  // an emit may end a handler, which leaves the set
  for (const auto& stream : running) stream->cancel.emit(asio::cancellation_type::terminal);
}

void H2Session::stream_closed(int32_t id, uint32_t) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  auto stream = std::move(found->second);
  streams_.erase(found);
  stream->closed = true;
  // Body bytes nobody took go back to the connection's window, or it would shrink for good.
  if (stream->body.size() > stream->consumed) {
    nghttp2_session_consume_connection(session_, stream->body.size() - stream->consumed);
    stream->consumed = stream->body.size();
  }
  if (!stream->answered) stream->leave();
  if (stream->busy) {
    stream->busy = false;
    if (--busy_ == 0 && idle_) idle_();
  }
}

void H2Session::handler_ended() {
  wake_writer();  // the connection may be over
}

Task<void> H2Session::serve_stream(std::shared_ptr<H2Stream> stream) {
  auto self = shared_from_this();
  H2Stream& s = *stream;
  HttpRequest& request = s.request;
  HttpResponse response;
  if (s.head_too_large) {
    response = HttpResponse::empty(400);
  } else {
    const HttpRouter::Match match = settings_.router->match_again(request, last_route_);
    if (match.handler == nullptr) {
      response = HttpResponse::empty(match.refusal);
    } else {
      try {
        response = co_await (*match.handler)(request);
      } catch (...) {
        response = HttpResponse::empty(500);
      }
    }
  }
  if (s.exchange && s.exchange->stopped) response = HttpResponse::empty(503);
  s.response = std::move(response);
  try {
    co_await answer(s);
  } catch (...) {
    if (!s.closed && !gone_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  handling_.erase(stream);
  handler_ended();
}

Task<void> H2Session::answer(H2Stream& s) {
  if (s.closed || gone_) co_return;
  HttpResponse& response = s.response;
  if (response.close_without_answer) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    wake_writer();
    co_return;
  }
  const bool head_only = s.request.method == "HEAD";
  const bool bodiless = response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);
  std::vector<std::string> texts;  // names and values the list points into
  texts.reserve(2 * (response.headers.fields().size() + 2));
  std::array<char, 8> digits{};
  const auto status_end = std::to_chars(digits.data(), digits.data() + digits.size(), response.status).ptr;
  texts.emplace_back(":status");
  texts.emplace_back(digits.data(), status_end);
  for (const HttpFieldView f : response.headers.fields()) {
    if (connection_specific(f.name) || http_name_equals(f.name, "content-length")) continue;
    texts.push_back(lower(f.name));
    texts.emplace_back(f.value);
  }
  if (!response.stream && !bodiless) {
    texts.emplace_back("content-length");
    texts.push_back(std::to_string(response.body.size()));
  }
  std::vector<nghttp2_nv> list;
  list.reserve(texts.size() / 2);
  for (size_t i = 0; i + 1 < texts.size(); i += 2) list.push_back(field(texts[i], texts[i + 1]));
  const bool with_body = !head_only && !bodiless && (response.stream || !response.body.empty());
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Callbacks::read_answer;
  if (nghttp2_submit_response(session_, s.id, list.data(), list.size(), with_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
    co_return;
  }
  wake_writer();
  if (!with_body || !response.stream) co_return;
  // The source's frames, one at a time: the next is asked for once this one is in DATA frames.
  for (;;) {
    Result<BodyFrame> got = co_await response.stream->next();
    if (s.closed || gone_) co_return;
    if (!got.ok()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      co_return;
    }
    if (got->empty()) {
      s.source_ended = true;
    } else {
      append_frame(s.frame, *got);
    }
    if (std::exchange(s.deferred, false)) nghttp2_session_resume_data(session_, s.id);
    wake_writer();
    if (s.source_ended) co_return;
    while (!s.frame.empty()) {
      if (co_await wait_for_news(s, Clock::time_point::max()) == Wait::cancelled) co_return;
      if (s.closed || gone_) co_return;
    }
  }
}

// ---- the request's body and watch ----

std::optional<BodyRead> h2_body_at_once(HttpRequest::Exchange& x, size_t limit) {
  H2Stream& s = *x.stream;
  H2Session& session = *s.session;
  if (s.body_started) return BodyRead{BodyOutcome::failed, {}};
  s.body_started = true;
  auto refuse = [&s] {
    s.body_dropped = true;
    return BodyRead{BodyOutcome::too_large, {}};
  };
  if (auto declared = s.request.headers.first("content-length")) {
    size_t length = 0;
    const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > limit)) return refuse();
  }
  if (s.received > limit) return refuse();
  if (s.body_ended) {
    nghttp2_session_consume(session.session_, s.id, s.body.size() - s.consumed);
    s.consumed = s.body.size();
    session.wake_writer();
    return BodyRead{BodyOutcome::complete, std::move(s.body)};
  }
  if (s.left) return BodyRead{BodyOutcome::failed, {}};
  if (session.settings_.stopping && *session.settings_.stopping && !session.settings_.finish_bodies_at_stop) {
    x.stopped = true;
    s.body_dropped = true;
    return BodyRead{BodyOutcome::stopped, {}};
  }
  s.body_waits = true;
  return std::nullopt;
}

Task<BodyRead> h2_read_body(HttpRequest::Exchange& x, size_t limit, std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  H2Stream& s = *x.stream;
  if (!s.body_waits) {
    if (auto settled = h2_body_at_once(x, limit)) co_return std::move(*settled);
  }
  s.body_waits = false;
  H2Session& session = *s.session;
  auto give_up = [&s](BodyOutcome outcome) {
    s.body_dropped = true;
    return BodyRead{outcome, {}};
  };
  for (;;) {
    if (s.received > limit) co_return give_up(BodyOutcome::too_large);
    // What has come is the handler's now: the client may send as much again.
    if (s.body.size() > s.consumed && !session.gone_) {
      nghttp2_session_consume(session.session_, s.id, s.body.size() - s.consumed);
      s.consumed = s.body.size();
      session.wake_writer();
    }
    if (s.body_ended) co_return BodyRead{BodyOutcome::complete, std::move(s.body)};
    if (s.left) co_return give_up(BodyOutcome::failed);
    if (session.settings_.stopping && *session.settings_.stopping && !session.settings_.finish_bodies_at_stop) {
      x.stopped = true;
      co_return give_up(BodyOutcome::stopped);
    }
    switch (co_await wait_for_news(s, deadline)) {
      case Wait::news: break;
      case Wait::timed_out: co_return give_up(BodyOutcome::timed_out);
      case Wait::cancelled: co_return give_up(BodyOutcome::failed);
    }
  }
}

LeavingWatch h2_watch_leaving(HttpRequest::Exchange& x, std::function<void()> on_gone) {
  H2Stream& s = *x.stream;
  auto watch = std::make_shared<LeavingWatch::State>();
  watch->on_gone = std::move(on_gone);
  s.watch = watch;
  if (s.left) {  // gone already: told from the loop, as a watch's news always is
    asio::post(s.session->executor_, [watch] {
      if (!watch->active) return;
      watch->active = false;
      watch->on_gone();
    });
  }
  return LeavingWatch(std::move(watch));
}

}  // namespace lanternwick
