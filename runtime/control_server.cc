#include "runtime/control_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cmath>
#include <cstdlib>
#include <list>
#include <unistd.h>

#include "core/event_log.h"
#include "core/json_writer.h"
#include "runtime/control_file.h"
#include "runtime/owner_version.h"
#include "runtime/reply.h"
#include "runtime/request_helpers.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void RequestMeasurements::note_lock_wait(std::chrono::nanoseconds waited) {
  lock_measured.store(true);
  uint64_t us = waited.count() <= 0 ? 0 : static_cast<uint64_t>(waited.count()) / 1000;
  uint64_t seen = lock_wait_us.load();
  while (!lock_wait_us.compare_exchange_weak(seen, seen > UINT64_MAX - us ? UINT64_MAX : seen + us)) {
  }
}

void RequestMeasurements::note_vault_read(std::chrono::nanoseconds took) {
  vault_reads.fetch_add(1);
  uint64_t us = took.count() <= 0 ? 0 : static_cast<uint64_t>(took.count()) / 1000;
  uint64_t seen = vault_time_us.load();
  while (!vault_time_us.compare_exchange_weak(seen, seen > UINT64_MAX - us ? UINT64_MAX : seen + us)) {
  }
}

void RequestMeasurements::add_step_ms(std::string_view name, uint64_t ms) {
  std::lock_guard lock(steps_mutex_);
  for (auto& [step, total] : steps_) {
    if (step == name) {
      total = total > UINT64_MAX - ms ? UINT64_MAX : total + ms;
      return;
    }
  }
  steps_.emplace_back(std::string(name), ms);
}

std::vector<std::pair<std::string, uint64_t>> RequestMeasurements::steps() const {
  std::lock_guard lock(steps_mutex_);
  return steps_;
}

namespace {

constexpr std::string_view kHelloPath = "/v1/hello";
constexpr std::string_view kControlPath = "/v1/control";
constexpr std::chrono::milliseconds kDrainTime{200};

// A place in a gate that never waits; given back when it goes away.
class Place {
 public:
  Place() = default;
  explicit Place(std::atomic<size_t>* used) : used_(used) {}
  Place(Place&& other) noexcept : used_(std::exchange(other.used_, nullptr)) {}
  Place& operator=(Place&& other) noexcept {
    release();
    used_ = std::exchange(other.used_, nullptr);
    return *this;
  }
  ~Place() { release(); }
  void release() {
    if (used_) used_->fetch_sub(1);
    used_ = nullptr;
  }

 private:
  std::atomic<size_t>* used_ = nullptr;
};

std::optional<Place> try_take(std::atomic<size_t>& used, size_t places) {
  size_t seen = used.load();
  while (seen < places) {
    if (used.compare_exchange_weak(seen, seen + 1)) return Place(&used);
  }
  return std::nullopt;
}

int64_t saturated(uint64_t n) { return n > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n); }

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Registry bookkeeping, under the registry's lock.
  std::list<std::weak_ptr<Connection>>::iterator all_it;
  std::list<std::weak_ptr<Connection>>::iterator unproved_it;
  bool in_unproved = false;
  std::atomic<bool> running{false};

  // Closes the socket on the connection's own strand; its pending reads end at once.
  void close_async() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
  State(asio::any_io_executor ex, ControlServerOptions opts)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), options(opts) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  ControlServerOptions options;
  ControlReader reader;
  std::string token;
  std::string address;
  uint16_t port = 0;
  std::string descriptor_path;

  std::atomic<size_t> general_used{0};
  std::atomic<size_t> reads_used{0};
  std::atomic<size_t> changes_used{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accepting{false};

  std::mutex registry_mutex;
  std::list<std::weak_ptr<Connection>> all;
  std::list<std::weak_ptr<Connection>> unproved;

  // Registers a new connection; gives the unproved connection that must make room, if any.
  std::shared_ptr<Connection> enroll(const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> evicted;
    std::lock_guard lock(registry_mutex);
    while (unproved.size() >= options.max_unproved_connections && !unproved.empty()) {
      auto oldest = unproved.front().lock();
      unproved.pop_front();
      if (oldest) {
        oldest->in_unproved = false;
        evicted = std::move(oldest);
        break;
      }
    }
    conn->all_it = all.insert(all.end(), conn);
    conn->unproved_it = unproved.insert(unproved.end(), conn);
    conn->in_unproved = true;
    return evicted;
  }

  void mark_proved(Connection& conn) {
    std::lock_guard lock(registry_mutex);
    if (conn.in_unproved) {
      unproved.erase(conn.unproved_it);
      conn.in_unproved = false;
    }
  }

  void forget(Connection& conn) {
    std::lock_guard lock(registry_mutex);
    if (conn.in_unproved) unproved.erase(conn.unproved_it);
    conn.in_unproved = false;
    all.erase(conn.all_it);
  }

  size_t live_connections() {
    std::lock_guard lock(registry_mutex);
    return all.size();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> answer_control(Connection& conn, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser, Response& res);
  Response answer_hello(const Request& req, bool& proved);
  std::optional<int> common_checks(const Request& req) const;
};

namespace {

// Runs one read on the connection's strand under a time limit: when the limit passes first the
// socket's operations are cancelled and `timed_out` is set.
template <class Read>
asio::awaitable<std::pair<error_code, bool>> read_with_limit(Connection& conn,
                                                             std::chrono::milliseconds limit,
                                                             Read read) {
  auto armed = std::make_shared<bool>(true);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(conn.socket.get_executor());
  timer.expires_after(limit);
  timer.async_wait([armed, fired, self = conn.shared_from_this()](error_code ec) {
    if (ec || !*armed) return;
    *fired = true;
    error_code ignored;
    self->socket.cancel(ignored);
  });
  error_code ec = co_await read();
  *armed = false;
  timer.cancel();
  co_return std::pair{ec, *fired};
}

Response empty_response(http::status status, unsigned version, bool keep_alive) {
  Response res{status, version};
  res.keep_alive(keep_alive);
  res.content_length(0);
  return res;
}

void log_refusal(int status, std::string_view reason) {
  log_event("control_refused", {{"status", status}, {"reason", std::string(reason)}});
}

std::string reply_text(const Result<json::Value>& answer) {
  return write_reply(answer.ok() ? Reply::answer(*answer) : Reply::failure(answer.message()));
}

// After an answer that left request bytes unread: stop sending, read what the peer still sends
// for a moment, then close, so the answer is not lost to a reset.
asio::awaitable<void> drain_and_close(Connection& conn) {
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char sink[4096];
  size_t drained = 0;
  while (!ec && drained < (size_t{1} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    size_t n = 0;
    auto [read_ec, timed_out] = co_await read_with_limit(conn, left, [&]() -> asio::awaitable<error_code> {
      auto [e, got] = co_await conn.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      n = got;
      co_return e;
    });
    if (read_ec || timed_out) break;
    drained += n;
  }
  conn.socket.close(ec);
}

}  // namespace

std::optional<int> ControlServer::State::common_checks(const Request& req) const {
  if (req.target().find('?') != std::string_view::npos) return 403;
  if (req.count("origin") > 0 || req.count("upgrade") > 0) return 403;
  if (req.count(http::field::host) != 1) return 403;
  std::string_view host = req.find(http::field::host)->value();
  if (!header_text(host) || host != address) return 403;
  return std::nullopt;
}

Response ControlServer::State::answer_hello(const Request& req, bool& proved) {
  if (common_checks(req)) return empty_response(http::status::forbidden, req.version(), req.keep_alive());
  auto it = req.find("x-lanternwick-challenge");
  std::string_view challenge = it == req.end() ? std::string_view() : std::string_view(it->value());
  if (it == req.end() || !header_text(challenge) || !is_hex64(challenge)) {
    return empty_response(http::status::bad_request, req.version(), req.keep_alive());
  }
  json::Writer w;
  w.begin_object().key("proof").string(control_proof(token, challenge)).end_object();
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set("x-lanternwick-version", kLanternwickVersion);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(w).take();
  res.prepare_payload();
  proved = true;
  return res;
}

// The control handler. Fills `res`; gives false when the request's body was left unread.
asio::awaitable<bool> ControlServer::State::answer_control(Connection& conn, beast::flat_buffer& buffer,
                                                           http::request_parser<http::string_body>& parser,
                                                           Response& res) {
  const Request& head = parser.get();
  const unsigned version = head.version();
  const bool keep_alive = head.keep_alive();
  auto refuse = [&](http::status status, std::string_view reason) {
    log_refusal(static_cast<int>(status), reason);
    res = empty_response(status, version, keep_alive);
  };
  if (common_checks(head)) {
    refuse(http::status::forbidden, "unsafe_request");
    co_return parser.is_done();
  }
  const std::string expected = "Bearer " + token;
  auto auth = head.find(http::field::authorization);
  if (head.count(http::field::authorization) != 1 || !secret_equals(std::string_view(auth->value()), expected)) {
    refuse(http::status::unauthorized, "unauthorized");
    co_return parser.is_done();
  }
  auto general = try_take(general_used, options.general_places);
  if (!general) {
    refuse(http::status::too_many_requests, "busy");
    co_return parser.is_done();
  }
  mark_proved(conn);

  if (parser.content_length() && *parser.content_length() > options.body_limit) {
    refuse(http::status::payload_too_large, "too_large");
    co_return false;
  }
  parser.body_limit(options.body_limit);
  auto [read_ec, timed_out] = co_await read_with_limit(conn, options.body_time_limit, [&]() -> asio::awaitable<error_code> {
    auto [e, n] = co_await http::async_read(conn.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    co_return e;
  });
  if (timed_out) {
    refuse(http::status::request_timeout, "body_timeout");
    co_return false;
  }
  if (read_ec) {
    refuse(http::status::payload_too_large, "too_large");
    co_return false;
  }

  std::optional<ControlRequest> request = reader(parser.get().body());
  if (!request) {
    refuse(http::status::bad_request, "unknown_operation");
    co_return true;
  }
  auto ok_reply = [&](const Result<json::Value>& answer) {
    res = Response{http::status::ok, version};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keep_alive);
    res.body() = reply_text(answer);
    res.prepare_payload();
  };
  if (request->scope_refusal) {
    ok_reply(Error{*request->scope_refusal});
    co_return true;
  }
  auto place = request->is_read ? try_take(reads_used, options.read_places)
                                : try_take(changes_used, options.change_places);
  if (!place) {
    refuse(http::status::too_many_requests, request->is_read ? "busy_reads" : "busy_changes");
    co_return true;
  }
  general->release();
  const auto started = std::chrono::steady_clock::now();
  auto measurements = std::make_shared<RequestMeasurements>();
  Result<json::Value> answer = Error{"Operation unavailable."};
  conn.running.store(true);
  try {
    answer = co_await request->run(measurements);
  } catch (const std::exception&) {
    answer = Error{"Operation unavailable."};
  }
  conn.running.store(false);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed >= options.slow_request) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::vector<EventField> fields;
    fields.emplace_back("operation", request->name);
    fields.emplace_back("class", request->is_read ? "read" : "change");
    fields.emplace_back("ms", static_cast<int64_t>(ms));
    double load = 0;
    if (::getloadavg(&load, 1) == 1 && std::isfinite(load) && load >= 0) {
      fields.emplace_back("load1_x100", static_cast<int64_t>(std::llround(load * 100)));
    }
    if (measurements->lock_measured.load()) {
      fields.emplace_back("lock_ms", saturated(measurements->lock_wait_us.load() / 1000));
    }
    if (uint64_t reads = measurements->vault_reads.load()) {
      fields.emplace_back("vault_reads", saturated(reads));
      fields.emplace_back("vault_ms", saturated(measurements->vault_time_us.load() / 1000));
    }
    for (auto& [name, step_ms] : measurements->steps()) fields.emplace_back(name, saturated(step_ms));
    log_event("control_slow", fields);
  }
  ok_reply(answer);
  co_return true;
}

asio::awaitable<void> ControlServer::State::serve(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();  // a request abandoned by the stop may outlive the server
  beast::flat_buffer buffer;
  for (;;) {
    if (stopping.load()) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the body's limit is set once the head passed its checks
    auto [ec, timed_out] = co_await read_with_limit(*conn, options.header_read_limit,
                                                     [&]() -> asio::awaitable<error_code> {
      auto [e, n] = co_await http::async_read_header(conn->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      co_return e;
    });
    if (timed_out) break;  // closed without an answer
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        Response res = empty_response(http::status::bad_request, 11, false);
        co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
        co_await drain_and_close(*conn);
      }
      break;
    }
    const Request& head = parser.get();
    std::string_view target = head.target();
    std::string_view path = target.substr(0, target.find('?'));
    Response res;
    bool body_read = parser.is_done();
    if (path == kHelloPath) {
      if (head.method() != http::verb::get) {
        res = empty_response(http::status::method_not_allowed, head.version(), head.keep_alive());
      } else {
        bool proved = false;
        res = answer_hello(head, proved);
        if (proved) mark_proved(*conn);
      }
    } else if (path == kControlPath) {
      if (head.method() != http::verb::post) {
        res = empty_response(http::status::method_not_allowed, head.version(), head.keep_alive());
      } else if (stopping.load()) {
        break;
      } else {
        body_read = co_await answer_control(*conn, buffer, parser, res);
      }
    } else {
      res = empty_response(http::status::not_found, head.version(), head.keep_alive());
    }
    const bool keep = res.keep_alive() && body_read && !stopping.load();
    res.keep_alive(keep);
    auto [write_ec, written] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec) break;
    if (!body_read) {
      co_await drain_and_close(*conn);
      break;
    }
    if (!keep) break;
  }
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
  forget(*conn);
}

asio::awaitable<void> ControlServer::State::accept_loop() {
  auto self = shared_from_this();
  while (!stopping.load()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping.load() || !acceptor.is_open()) break;
      // Out of descriptors or a connection reset before accept: try again shortly.
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (auto evicted = enroll(conn)) evicted->close_async();
    asio::co_spawn(conn->socket.get_executor(), serve(conn), asio::detached);
  }
  accepting.store(false);
}

ControlServer::ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

ControlServer::~ControlServer() = default;

const std::string& ControlServer::address() const { return state_->address; }
uint16_t ControlServer::port() const { return state_->port; }
const std::string& ControlServer::descriptor_path() const { return state_->descriptor_path; }

Result<std::shared_ptr<ControlServer>> ControlServer::start(asio::any_io_executor executor, std::string data_dir,
                                                            ControlReader reader, ControlServerOptions options) {
  auto state = std::make_shared<State>(executor, options);
  state->reader = std::move(reader);
  error_code ec;
  tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(any_port.protocol(), ec);
  if (!ec) state->acceptor.bind(any_port, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{control_start_message::kListener};
  auto local = state->acceptor.local_endpoint(ec);
  if (ec) return Error{control_start_message::kAddress};
  state->port = local.port();
  state->address = "127.0.0.1:" + std::to_string(state->port);
  auto token = new_control_token();
  if (!token.ok()) return Error{control_start_message::kMetadata};
  state->token = std::move(*token);
  ControlDescriptor descriptor{1, state->address, state->token, static_cast<int64_t>(::getpid())};
  LW_RETURN_IF_ERROR(write_control_descriptor(data_dir, descriptor));
  state->descriptor_path = (data_dir.empty() || data_dir.back() != '/' ? data_dir + "/" : data_dir) + kControlFileName;
  state->accepting.store(true);
  asio::co_spawn(state->strand, state->accept_loop(), asio::detached);
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(state)));
}

asio::awaitable<bool> ControlServer::stop(std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  state->stopping.store(true);
  asio::post(state->strand, [state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(state->registry_mutex);
    for (auto& weak : state->all) {
      if (auto conn = weak.lock(); conn && !conn->running.load()) idle.push_back(std::move(conn));
    }
  }
  for (auto& conn : idle) conn->close_async();
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (state->live_connections() > 0 || state->accepting.load()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    poll.expires_after(std::chrono::milliseconds(50));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace lanternwick
