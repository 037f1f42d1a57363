#include "async/http/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <span>
#include <tuple>
#include <map>
#include <utility>
#include <vector>

#include "async/async_sync.h"
#include "async/blocking.h"
#include "async/cancellable_task.h"
#include "async/drain_aware_read.h"
#include "async/escaped_failure.h"
#include "async/http/answer_write.h"
#include "async/http/h2_connection.h"
#include "async/http/h2_session.h"
#include "async/http/request_parser.h"
#include "async/http/server_exchange.h"
#include "async/http/wire_head.h"
#include "platform/close_on_exec.h"
#include "platform/socket_state.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadSize = 16384;  // the most one read of a head or a body asks the socket for

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// ---- connections ----

struct Connection;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(IoExecutor ex, HttpRouter r, HttpServerOptions o)
      : strand(asio::make_strand(ex)),
        acceptor(strand),
        router(std::move(r)),
        options(std::move(o)),
        slots(options.max_connections == 0 ? 1 : options.max_connections) {
    if (auto ref = AsyncRuntime::loop_of(ex)) {
      for (size_t i = 0; i < ref->runtime->worker_count(); ++i) loops.push_back(ref->runtime->loop(i));
    } else {
      loops.push_back(ex);
      strand_per_connection = true;
    }
    loop_open.assign(loops.size(), 0);
  }

  std::vector<IoExecutor> loops;       // where connections live
  bool strand_per_connection = false;  // not a runtime: the executor may be run by many threads
  asio::strand<IoExecutor> strand;     // the accept loop and the acceptor
  tcp::acceptor acceptor;
  HttpRouter router;
  HttpServerOptions options;
  AsyncSemaphore slots;
  asio::cancellation_signal accept_cancel;  // emitted on `strand`
  std::atomic<bool> stopping{false};
  // The stop's deadline passed and the connections left were aborted: a failure that then ends
  // one is the abort's doing, not the connection's.
  std::atomic<bool> aborted{false};
  AsyncGate all_ended{false};

  std::mutex mutex;  // guards the members below and each connection's `unmarked_at`
  // Weak: a connection's task owns it and it owns the server's state, so a task that never ends
  // (an abandoned handler when the runtime goes away) must not keep both alive in a cycle.
  struct Entry {
    std::weak_ptr<Connection> connection;
    CancellableTask task;  // set once the connection's task is spawned
  };
  std::map<const Connection*, Entry> connections;
  // Unmarked connections (only with the unmarked cap): not heard from, oldest first, and heard
  // from, in the order of their first greeting.
  std::list<std::weak_ptr<Connection>> silent, heard;
  std::vector<size_t> loop_open;                  // open connections per loop
  size_t next_turn = 0;                           // where the search for a tie starts
  bool accept_loop_running = false;

  std::string address;
  uint16_t port = 0;

  // The loop with the fewest open connections; among equals, the first from `next_turn` on.
  // REQUIRES: mutex held
  size_t pick_loop();
  // `picked` when it still has the fewest open connections, else a new pick. The first pick is
  // made before the accept waits; connections may have closed meanwhile. REQUIRES: mutex held
  size_t confirm_loop(size_t picked);
  void ended(const std::shared_ptr<Connection>& connection);
  // Enters a new connection unless a cap leaves it no room (false: close it unanswered). Sets
  // `evicted` to the unmarked connection that must make room for it, if any: of those with nothing
  // of a request in hand or waiting, the oldest that no handler has heard from, else the oldest
  // heard from more than once, else the one heard from longest ago. When none is left, the
  // newcomer is the one refused.
  bool enter(const std::shared_ptr<Connection>& connection, std::shared_ptr<Connection>& evicted);
  // Keeps the task of a connection `enter` took, so that an abort reaches it: one that has ended
  // meanwhile is left alone, and one spawned after the abort is aborted at once.
  void keep_task(const Connection* connection, CancellableTask task);
  // Closes every open connection's socket and, with `abort_at_stop_deadline`, cancels its task,
  // which ends at the wait it is in, its handler's and the upstream exchange it awaits included.
  void abort_connections();
  void loop_ended();
  void check_all_ended();  // REQUIRES: mutex held
  // Closes the acceptor and ends the accept loop, on `strand`.
  void end_accepting() {
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor.close(ignored);
      self->accept_cancel.emit(asio::cancellation_type::terminal);
    });
  }
  // Runs `act` on each live connection's own executor. REQUIRES: mutex held
  template <class Act>
  void post_to_connections(Act act);
};

// What a connection is doing; read and written only on the connection's executor.
enum class Phase {
  admitting,     // the admission check runs
  waiting_head,  // reading a request head (the buffer holds whatever part of it has arrived)
  handling,      // a handler runs or the answer is being written
  reading_body,  // a handler waits in `read_body`
  h2,            // served as HTTP/2 (`h2` below): its session decides what a stop does
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<HttpServer::State> st, AsyncSemaphore::Permit p,
             size_t loop)
      : socket(std::move(s)),
        server(std::move(st)),
        slot(std::move(p)),
        loop_index(loop),
        timer(socket.get_executor()) {}

  tcp::socket socket;
  beast::flat_buffer buffer;
  AnswerRoom answer{socket};
  std::shared_ptr<HttpServer::State> server;
  AsyncSemaphore::Permit slot;
  size_t loop_index;
  Phase phase = Phase::admitting;
  ConnectionInfo info;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> unmarked_at;  // under server mutex
  int greetings = 0;  // times a handler heard from it; in `heard`, not `silent`, from 1; under server mutex
  bool marked = false;  // a handler has marked it; only the connection's task reads or writes it
  H2Session* h2 = nullptr;  // its HTTP/2 session while one serves it
  // Some of a request has arrived and its answer is not yet written (kept with the unmarked cap
  // only): written by the connection's task, read by the accept loop looking for a connection
  // that may make room.
  std::atomic<bool> request_begun{false};

  // The time limit of the operation in progress. One timer per connection, moved only when a
  // limit comes earlier than its expiry: a kept-alive connection's requests arm no timer of their
  // own, and a wait that ends before the limit leaves the timer where it is.
  asio::steady_timer timer;
  Clock::time_point deadline{};
  Clock::time_point timer_at = Clock::time_point::max();  // the pending wait's expiry; max: none
  bool guarding = false;  // an operation is in progress under `deadline`
  bool struck = false;    // the limit cancelled it

  // Closes the socket on the connection's executor; its pending operations end at once.
  void close_soon() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->close_socket();
    });
  }

  // With the unmarked cap every close of the socket is made under the server's mutex, so that the
  // accept loop's look at a listed connection's socket never reaches a descriptor number already
  // closed and given anew.
  void close_socket() {
    std::unique_lock lock(server->mutex, std::defer_lock);
    if (server->options.max_unmarked_connections) lock.lock();
    error_code ignored;
    socket.close(ignored);
  }

  // Whether some of a request has arrived: taken in by the connection, or waiting in the socket.
  // REQUIRES: server mutex held
  bool request_coming() {
    // The socket first: bytes the connection reads were marked begun before they left it.
    return platform::data_waiting(socket.native_handle()) || request_begun.load();
  }

  void arm(Clock::time_point at) {
    timer_at = at;
    timer.expires_at(at);  // a pending wait ends with operation_aborted
    timer.async_wait([self = shared_from_this(), at](error_code ec) {
      if (ec || at != self->timer_at) return;
      self->timer_at = Clock::time_point::max();
      if (!self->guarding) return;
      if (Clock::now() < self->deadline) return self->arm(self->deadline);
      self->struck = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  // Starts an operation with a time limit: at `limit` the socket's pending operations are
  // cancelled. `unguard` ends it and tells whether the limit struck.
  void guard(Clock::time_point limit) {
    deadline = limit;
    guarding = true;
    struck = false;
    if (timer_at > limit) arm(limit);
  }
  bool unguard() {
    guarding = false;
    return std::exchange(struck, false);
  }
};

size_t HttpServer::State::pick_loop() {
  size_t best = next_turn % loops.size();
  for (size_t k = 1; k < loops.size(); ++k) {
    size_t i = (next_turn + k) % loops.size();
    if (loop_open[i] < loop_open[best]) best = i;
  }
  next_turn = best + 1;
  return best;
}

size_t HttpServer::State::confirm_loop(size_t picked) {
  for (size_t open : loop_open) {
    if (open < loop_open[picked]) return pick_loop();
  }
  return picked;
}

void HttpServer::State::ended(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (connections.erase(connection.get()) > 0) --loop_open[connection->loop_index];
  if (connection->unmarked_at) (connection->greetings > 0 ? heard : silent).erase(*connection->unmarked_at);
  connection->unmarked_at.reset();
  check_all_ended();
}

bool HttpServer::State::enter(const std::shared_ptr<Connection>& connection,
                              std::shared_ptr<Connection>& evicted) {
  std::lock_guard lock(mutex);
  if (options.max_total_connections && connections.size() >= *options.max_total_connections) {
    return false;
  }
  if (options.max_unmarked_connections && silent.size() + heard.size() >= *options.max_unmarked_connections) {
    // One whose request has begun to arrive would lose it unanswered: it never makes room. One
    // heard from once is on its way to its request, and goes only after the silent ones and those
    // that greet again and again; the one heard from longest ago first, so that a client's own
    // connection, between its greeting and its request, outlasts any number of greeters that said
    // nothing since theirs.
    auto first_free = [](std::list<std::weak_ptr<Connection>>& listed, int least_greetings) {
      return std::ranges::find_if(listed, [least_greetings](const std::weak_ptr<Connection>& each) {
        auto open = each.lock();
        return open && open->greetings >= least_greetings && !open->request_coming();
      });
    };
    auto* list = &silent;
    auto room = first_free(silent, 0);
    if (room == silent.end()) {
      list = &heard;
      room = first_free(heard, 2);
      if (room == heard.end()) room = first_free(heard, 1);
    }
    if (room == list->end()) return false;
    evicted = room->lock();
    evicted->unmarked_at.reset();
    list->erase(room);
    // Ended here, while its socket was just seen holding nothing: a client about to send its
    // request sees the close before it sends, not after, when a close that follows on the
    // connection's own loop would meet the request unread and leave its fate unknown.
    platform::end_both_ways(evicted->socket.native_handle());
  }
  connections.emplace(connection.get(), Entry{connection, {}});
  ++loop_open[connection->loop_index];
  if (options.max_unmarked_connections) connection->unmarked_at = silent.insert(silent.end(), connection);
  return true;
}

// With the unmarked cap every connection is listed from its start until it is marked, or made room.
bool HttpRequest::mark_connection() {
  Connection& c = *exchange->connection;
  // A marked connection is never listed again: the handlers of its further requests skip the lock.
  if (c.marked) return true;
  std::lock_guard lock(c.server->mutex);
  if (!c.unmarked_at && c.server->options.max_unmarked_connections) return false;
  c.marked = true;
  if (c.unmarked_at) (c.greetings > 0 ? c.server->heard : c.server->silent).erase(*c.unmarked_at);
  c.unmarked_at.reset();
  return true;
}

bool HttpRequest::mark_connection_heard() {
  Connection& c = *exchange->connection;
  std::lock_guard lock(c.server->mutex);
  if (!c.unmarked_at) return c.marked || !c.server->options.max_unmarked_connections;
  if (c.greetings == 0) c.server->heard.splice(c.server->heard.end(), c.server->silent, *c.unmarked_at);
  if (c.greetings < 2) ++c.greetings;
  return true;
}

namespace {

void watch_once(std::shared_ptr<LeavingWatch::State> watch) {
  tcp::socket& socket = watch->connection->socket;
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(watch->cancel.slot(), [watch](error_code ec) {
                      if (!watch->active || ec) return;  // stopped, or the socket failed under the wait
                      char byte = 0;
                      error_code peek_ec;
                      const size_t n = watch->connection->socket.receive(asio::buffer(&byte, 1),
                                                                         tcp::socket::message_peek, peek_ec);
                      if (peek_ec == asio::error::would_block) return watch_once(watch);  // woken for nothing
                      watch->active = false;
                      // A byte is a further request: the client is still there.
                      if (peek_ec || n == 0) watch->on_gone();
                    }));
}

}  // namespace

void LeavingWatch::stop() {
  if (!state_ || !state_->active) return;
  state_->active = false;
  state_->cancel.emit(asio::cancellation_type::all);
}

LeavingWatch HttpRequest::watch_leaving(std::function<void()> on_gone) {
  if (exchange->stream) return h2_watch_leaving(*exchange, std::move(on_gone));
  Connection& c = *exchange->connection;
  if (c.buffer.size() > 0) return {};  // a further request is here already
  auto watch = std::make_shared<LeavingWatch::State>();
  watch->connection = c.shared_from_this();
  watch->on_gone = std::move(on_gone);
  watch_once(watch);
  return LeavingWatch(std::move(watch));
}

void HttpServer::State::loop_ended() {
  std::lock_guard lock(mutex);
  accept_loop_running = false;
  check_all_ended();
}

template <class Act>
void HttpServer::State::post_to_connections(Act act) {
  for (const auto& [key, entry] : connections) {
    auto connection = entry.connection.lock();
    if (!connection) continue;
    asio::post(connection->socket.get_executor(), [connection, act] { act(*connection); });
  }
}

void HttpServer::State::check_all_ended() {
  if (stopping && !accept_loop_running && connections.empty()) all_ended.open();
}

void HttpServer::State::keep_task(const Connection* connection, CancellableTask task) {
  std::lock_guard lock(mutex);
  auto entry = connections.find(connection);
  if (entry == connections.end()) return;
  if (aborted) task.cancel();
  entry->second.task = std::move(task);
}

void HttpServer::State::abort_connections() {
  std::lock_guard lock(mutex);
  post_to_connections([](Connection& connection) { connection.close_socket(); });
  if (!options.abort_at_stop_deadline) return;
  aborted = true;
  for (const auto& [key, entry] : connections) entry.task.cancel();
}

namespace {

// The body bytes the connection's buffer holds, parsed: the read's outcome once they settle it;
// nothing when the read must wait for more. Every byte of the body's part of the stream counts
// against `limit`: the data, the chunks' size lines and extensions, and the trailer. The parser
// takes a size line or the trailer only whole, so until then it waits in the buffer, which holds
// at most the head's size limit: a longer one is refused like a body over the limit.
std::optional<BodyRead> take_held_body(HttpRequest::Exchange& x, size_t limit) {
  Connection& c = *x.connection;
  RequestParser& parser = *x.parser;
  for (;;) {
    error_code ec;
    size_t used = 0;
    if (c.buffer.size() > 0 && !x.held_seen) {
      used = parse_some(parser, c.buffer.data(), ec);
      c.buffer.consume(used);
      x.body_taken += used;
    }
    if (x.body_taken > limit || ec == http::error::body_limit || ec == http::error::header_limit) {
      return BodyRead{BodyOutcome::too_large, {}};
    }
    if (ec && ec != http::error::need_more) return BodyRead{BodyOutcome::failed, {}};
    if (parser.is_done()) return BodyRead{BodyOutcome::complete, std::move(parser.body())};
    if (!ec && used > 0 && c.buffer.size() > 0) continue;  // stopped between two parts: go on
    const size_t held = c.buffer.size();
    if (held >= c.server->options.header_limit || x.body_taken + held >= limit) {
      return BodyRead{BodyOutcome::too_large, {}};
    }
    x.held_seen = true;
    return std::nullopt;
  }
}

// Whether the bytes the parser has seen and asked more for are still too few to hand it again.
// Having seen the last chunk's size line, Beast's parser requires at least 5 bytes on the next
// call (it asserts so), though "0\r\n" and one more byte are 4: so a chunked body's held bytes
// wait for a fifth. That delays nothing a client could complete, since the end of a chunked body
// from any size line on ("0\r\n\r\n" at the least) is 5 bytes or more.
bool too_short_to_parse_again(const HttpRequest::Exchange& x) {
  constexpr size_t kLeastAfterLastChunk = 5;
  return x.held_seen && x.parser->chunked() && x.connection->buffer.size() < kLeastAfterLastChunk;
}

}  // namespace

std::optional<BodyRead> HttpRequest::body_at_once(size_t limit) {
  Exchange& x = *exchange;
  if (x.stream) return h2_body_at_once(x, limit);
  if (x.body_started) return BodyRead{BodyOutcome::failed, {}};
  x.body_started = true;
  auto& parser = *x.parser;
  if (parser.is_done()) return BodyRead{BodyOutcome::complete, std::move(parser.body())};
  if (auto length = parser.content_length(); length && *length > limit) {
    return BodyRead{BodyOutcome::too_large, {}};
  }
  parser.body_limit(limit);  // a chunk that declares more than the limit is refused before its data
  parser.eager(true);        // each call parses everything the buffer holds
  if (x.connection->server->stopping && !x.connection->server->options.finish_bodies_at_stop) {
    x.stopped = true;
    return BodyRead{BodyOutcome::stopped, {}};
  }
  x.body_waits = true;
  auto expect = headers.first("expect");
  if (expect && http_name_equals(*expect, "100-continue")) {
    x.continue_due = true;  // the client waits for it before it sends the body
    return std::nullopt;
  }
  auto settled = take_held_body(x, limit);
  if (settled) x.body_waits = false;
  return settled;
}

Task<BodyRead> HttpRequest::read_body(size_t limit, std::chrono::milliseconds time_limit) {
  auto deadline = Clock::now() + time_limit;
  Exchange& x = *exchange;
  if (x.stream) co_return co_await h2_read_body(x, limit, time_limit);
  if (!x.body_waits) {
    if (auto settled = body_at_once(limit)) co_return std::move(*settled);
  }
  x.body_waits = false;
  Connection& c = *x.connection;
  auto stopped = [&] {
    x.stopped = true;
    return BodyRead{BodyOutcome::stopped, {}};
  };
  if (std::exchange(x.continue_due, false)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    c.guard(deadline);
    co_await asio::async_write(c.socket, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (c.unguard()) co_return BodyRead{BodyOutcome::timed_out, {}};
    if (ec) co_return BodyRead{BodyOutcome::failed, {}};
  }
  struct PhaseScope {
    Connection& c;
    ~PhaseScope() { c.phase = Phase::handling; }
  } scope{c};
  c.phase = Phase::reading_body;
  // Nothing is read past what the limit allows.
  const size_t held_limit = c.server->options.header_limit;
  for (;;) {
    // Body bytes that came in with the head are parsed at once, without a trip through the loop.
    if (auto settled = take_held_body(x, limit)) co_return std::move(*settled);
    const size_t held = c.buffer.size();
    const size_t room = std::min({kReadSize, held_limit - held, limit - x.body_taken - held});
    // Checked before every read: the stop's cancel reaches only a read already waiting.
    if (c.server->stopping && !c.server->options.finish_bodies_at_stop) co_return stopped();
    c.guard(deadline);
    // Deferred rather than use_awaitable: the read is awaited in this frame, without one of its own.
    const auto [read_ec, n] = co_await c.socket.async_read_some(drain_aware(c.buffer.prepare(room)), asio::as_tuple(asio::deferred));
    c.buffer.commit(n);
    if (n > 0 && !too_short_to_parse_again(x)) x.held_seen = false;
    if (c.unguard()) co_return BodyRead{BodyOutcome::timed_out, {}};
    if (read_ec == asio::error::operation_aborted && c.server->stopping) co_return stopped();
    if (read_ec) co_return BodyRead{BodyOutcome::failed, {}};
  }
}

namespace {

// Whether the bytes `foreign` refused open as the HTTP/2 preface does (its session checks the rest).
bool h2_preface_begins(const beast::flat_buffer& buffer) {
  constexpr std::string_view kLine = kH2Preface.substr(0, 14);  // "PRI * HTTP/2.0"
  const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  return held.starts_with(kLine);
}

// `foreign`: not HTTP/1.x at all; closed without an answer, unless it opens as HTTP/2.
enum class HeadOutcome { read, closed, refused, foreign, timed_out, stopped };

// Reads one request head into `parser`, within the header time limit.
// `stopped` when the server's stop cut the wait; `partial` then tells whether any of the head had
// come, read already or waiting in the socket.
Task<HeadOutcome> read_head(Connection& c, RequestParser& parser, bool& partial) {
  auto& server = *c.server;
  auto deadline = Clock::now() + server.options.header_timeout;
  auto stopped = [&] {
    error_code ignored;
    partial = c.buffer.size() > 0 || c.socket.available(ignored) > 0;
    return HeadOutcome::stopped;
  };
  for (;;) {
    partial = c.buffer.size() > 0;
    if (partial) {
      error_code ec;
      size_t used = parse_some(parser, c.buffer.data(), ec);
      if (ec == http::error::need_more) ec = {};
      // HTTP/1.x only: another version (an HTTP/2 preface reads as "PRI * HTTP/2.0") is closed
      // unanswered, since an HTTP/1 answer would mean nothing to that client.
      if (ec == http::error::bad_version) co_return HeadOutcome::foreign;
      if (ec) co_return is_malformed_request(ec) ? HeadOutcome::refused : HeadOutcome::closed;
      c.buffer.consume(used);
      if (parser.is_header_done()) co_return HeadOutcome::read;
    }
    // Checked before every read: the stop's cancel reaches only a read already waiting.
    if (server.stopping) co_return stopped();
    c.guard(deadline);
    error_code ec;
    size_t n = 0;
    // With the unmarked cap the bytes stay in the socket until the connection has said that a
    // request has begun, so that a look for a connection to close finds them in the one place or
    // the other. Deferred rather than use_awaitable: each wait is in this frame, without one of its own.
    // A wait may end with nothing come and the socket still open (the loop wakes it for another
    // socket's event): it waits again, or a silent connection would pass for one whose request
    // has begun, and never make room.
    if (server.options.max_unmarked_connections && !c.marked) {
      for (;;) {
        std::tie(ec) = co_await c.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::deferred));
        if (ec || !platform::quiet_and_open(c.socket.native_handle())) break;
        // The time limit or the stop may have struck meanwhile, finding no wait to cancel.
        if (c.struck || server.stopping) {
          ec = asio::error::operation_aborted;
          break;
        }
      }
      if (!ec) c.request_begun.store(true);
    }
    if (!ec) {
      std::tie(ec, n) = co_await c.socket.async_read_some(drain_aware(c.buffer.prepare(kReadSize)), asio::as_tuple(asio::deferred));
    }
    c.buffer.commit(n);
    if (c.unguard()) co_return HeadOutcome::timed_out;
    if (ec == asio::error::operation_aborted && server.stopping) co_return stopped();
    if (ec) co_return HeadOutcome::closed;
  }
}

// Writes the answer. False when the connection cannot carry on (write failure, broken stream).
Task<bool> write_response(Connection& c, HttpResponse& response, bool head_only, bool keep_alive) {
  AnswerWrite w;
  if (answer_at_once(c.answer, response, head_only, keep_alive, w)) co_await finish_answer(c.answer, response, w);
  co_return w.ok;
}

// Half-closes and, when request bytes may still arrive, reads and drops them for a short while,
// so the peer reads the answer before the connection goes.
Task<void> close_after_answer(Connection& c, bool drain) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    auto deadline = Clock::now() + c.server->options.drain_time;
    std::array<char, 16384> scratch;
    size_t drained = 0;
    while (drained < (size_t{8} << 20)) {
      error_code read_ec;
      c.guard(deadline);
      const size_t n = co_await c.socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, read_ec));
      if (c.unguard() || read_ec) break;
      drained += n;
    }
  }
  c.close_socket();
}

// Answers `status` with "connection: close" and ends the connection.
Task<void> refuse_and_close(Connection& c, int status) {
  HttpResponse refusal = HttpResponse::empty(status);
  if (co_await write_response(c, refusal, false, false)) co_await close_after_answer(c, true);
}

// The connection's addresses for the admission check (addresses without ports), after filling
// the connection's own (with ports); nothing when the socket is already gone.
std::optional<ConnectionInfo> learn_addresses(Connection& c) {
  error_code local_ec, peer_ec;
  auto local = c.socket.local_endpoint(local_ec);
  auto peer = c.socket.remote_endpoint(peer_ec);
  if (local_ec || peer_ec) return std::nullopt;
  ConnectionInfo info{local.address().to_string(), local.port(), peer.address().to_string(),
                      peer.port()};
  c.info = info;
  c.info.local_address = endpoint_text(local);
  c.info.peer_address = endpoint_text(peer);
  return info;
}

Task<bool> admitted(Connection& c) {
  auto info = learn_addresses(c);
  if (!info) co_return false;
  if (const auto& admit = c.server->options.admit) {
    bool yes = false;
    try {
      yes = co_await admit(*info);
    } catch (...) {
      yes = false;
    }
    if (!yes) co_return false;
  }
  error_code ignored;  // streamed answers must not wait behind Nagle's algorithm
  c.socket.set_option(tcp::no_delay(true), ignored);
  c.socket.non_blocking(true, ignored);  // answers are written at once where the socket takes them
  co_return !c.server->stopping;
}

// What the connection lends its HTTP/2 session: its socket and what it has read, its time limit,
// and its place for the session, where a stop finds it.
H2Wire h2_wire(const std::shared_ptr<Connection>& c) {
  auto& server = *c->server;
  if (server.options.max_unmarked_connections) c->request_begun.store(true);  // the preface has come
  Connection* at = c.get();
  return H2Wire{.socket = c->socket,
                .buffer = c->buffer,
                .settings = {.router = &server.router,
                             .header_limit = server.options.header_limit,
                             .finish_bodies_at_stop = server.options.finish_bodies_at_stop,
                             .stopping = &server.stopping,
                             .local_address = c->info.local_address,
                             .peer_address = c->info.peer_address,
                             .connection = at},
                .header_timeout = server.options.header_timeout,
                .guard = [at](Clock::time_point limit) { at->guard(limit); },
                .unguard = [at] { return at->unguard(); },
                .serving = [at](H2Session* session) {
                  at->h2 = session;
                  at->phase = session ? Phase::h2 : Phase::handling;
                }};
}

// The longest field text a connection's request keeps room for between requests: a rare large
// head does not hold its memory for the connection's life.
constexpr size_t kKeptFieldBytes = 16 * 1024;

// Makes `request` empty for the connection's next request, keeping the room of its strings.
void clear_for_next_request(HttpRequest& request) {
  if (request.headers.capacity_bytes() > kKeptFieldBytes) {
    request = HttpRequest();
    request.headers.reserve(16);
    return;
  }
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.query.reset();
  request.headers.clear();  // the captures stay: the route taken next sets them
  request.host_white_space = false;
  request.exchange.reset();
}

Task<void> serve_requests(std::shared_ptr<Connection> c) {
  auto& server = *c->server;
  const auto& options = server.options;
  if (!co_await admitted(*c)) {
    // Unanswered, but with the client's bytes taken in first, so it reads an orderly end
    // rather than a reset.
    co_await close_after_answer(*c, true);
    co_return;
  }
  // One request object and one exchange for all the connection's requests: cleared between them,
  // the request's strings and field list keep their room, so a kept-alive connection's next head
  // is taken in without the allocator.
  HttpRequest request;
  request.headers.reserve(16);
  auto exchange = std::make_shared<HttpRequest::Exchange>(HttpRequest::Exchange{c.get(), nullptr});
  HttpRouter::LastRoute last_route;
  for (bool first = true;; first = false) {
    clear_for_next_request(request);
    if (c->answer.head_text.capacity() > kKeptFieldBytes) c->answer.head_text = std::string();
    RequestParser parser(request.method, request.target, request.headers, request.host_white_space);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the handler sets the real limit after its checks
    bool partial = false;
    if (options.max_unmarked_connections) c->request_begun.store(c->buffer.size() > 0);  // a pipelined request
    c->phase = Phase::waiting_head;
    HeadOutcome head = co_await read_head(*c, parser, partial);
    c->phase = Phase::handling;
    if (head == HeadOutcome::read && server.stopping) head = HeadOutcome::stopped, partial = true;
    switch (head) {
      case HeadOutcome::read: break;
      case HeadOutcome::refused: co_await refuse_and_close(*c, 400); co_return;
      case HeadOutcome::foreign:
        // A client that opens with the HTTP/2 preface speaks HTTP/2 (prior knowledge); any other
        // version, or the preface after a request, is closed unanswered.
        if (first && h2_preface_begins(c->buffer)) {
          if (co_await serve_h2(h2_wire(c))) co_await close_after_answer(*c, true);
        } else {
          co_await close_after_answer(*c, true);
        }
        co_return;
      case HeadOutcome::stopped:
        if (partial) co_await refuse_and_close(*c, 503);
        co_return;
      case HeadOutcome::closed:
      case HeadOutcome::timed_out: co_return;
    }
    auto question = request.target.find('?');
    request.path.assign(request.target, 0, question);
    if (question != std::string::npos) request.query.emplace(request.target, question + 1);
    // The connection's addresses stay from one request to the next; only a request made anew
    // after a large head lacks them.
    if (request.local_address.empty()) {
      request.local_address = c->info.local_address;
      request.peer_address = c->info.peer_address;
    }
    *exchange = HttpRequest::Exchange{c.get(), &parser};
    request.exchange = exchange;

    HttpResponse response;
    const HttpRouter::Match match = server.router.match_again(request, last_route);
    if (match.handler == nullptr) {
      response = HttpResponse::empty(match.refusal);
    } else {
      try {
        response = co_await (*match.handler)(request);
      } catch (...) {
        response = HttpResponse::empty(500);
      }
    }
    if (exchange->stopped) {
      co_await refuse_and_close(*c, 503);
      co_return;
    }
    if (response.close_without_answer) co_return;
    bool request_read = parser.is_done();
    bool keep_alive = parser.keep_alive() && request_read && !server.stopping;
    bool head_only = request.method == "HEAD";
    // Written without a coroutine of its own where the socket takes the answer at once.
    AnswerWrite written;
    if (answer_at_once(c->answer, response, head_only, keep_alive, written)) co_await finish_answer(c->answer, response, written);
    if (!written.ok) co_return;
    if (!keep_alive) {
      co_await close_after_answer(*c, !request_read);
      co_return;
    }
  }
}

// A failure that escapes the connection's requests ends this connection alone, and is logged.
Task<void> serve_connection(std::shared_ptr<Connection> c) {
  std::exception_ptr failure;
  try {
    co_await serve_requests(c);
  } catch (...) {
    failure = std::current_exception();
  }
  c->close_socket();
  c->timer.cancel();  // its pending wait holds the connection
  if (failure && !c->server->aborted) run_blocking([&] { log_escaped_failure("http_connection", failure); });
  c->server->ended(c);
}

Task<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  for (;;) {
    auto slot = co_await state->slots.acquire();
    if (state->stopping) break;
    size_t loop;
    {
      std::lock_guard lock(state->mutex);
      loop = state->pick_loop();
    }
    IoExecutor executor = state->loops[loop];
    if (state->strand_per_connection) executor = asio::make_strand(executor);
    auto [ec, socket] =
        co_await state->acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (state->stopping) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      asio::steady_timer pause(state->strand, std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    platform::set_close_on_exec(socket.native_handle());  // Asio accepts without SOCK_CLOEXEC
    size_t confirmed;
    {
      std::lock_guard lock(state->mutex);
      confirmed = state->confirm_loop(loop);
    }
    if (confirmed != loop) {  // the socket moves to the loop that now has the fewest
      loop = confirmed;
      executor = state->loops[loop];
      tcp::socket moved(executor);
      error_code move_ec;
      auto protocol = state->acceptor.local_endpoint(move_ec).protocol();
      auto handle = socket.release(move_ec);
      if (!move_ec) moved.assign(protocol, handle, move_ec);
      if (move_ec) continue;
      socket = std::move(moved);
    }
    auto connection = std::make_shared<Connection>(std::move(socket), state, std::move(slot), loop);
    std::shared_ptr<Connection> evicted;
    if (!state->enter(connection, evicted)) continue;  // at the total cap: closed as it goes
    if (evicted) evicted->close_soon();
    const Connection* entered = connection.get();
    state->keep_task(entered, CancellableTask::spawn(executor, serve_connection(std::move(connection))));
  }
}

}  // namespace

// ---- server ----

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  if (!state_->stopping.exchange(true)) state_->end_accepting();
}

std::unique_ptr<HttpServer> HttpServer::bind(IoExecutor executor, const std::string& host,
                                             uint16_t port, HttpRouter router,
                                             HttpServerOptions options, BindFailure* failure) {
  auto state = std::make_shared<State>(executor, std::move(router), std::move(options));
  auto fail = [&](std::string message, bool in_use, bool unreadable = false) -> std::unique_ptr<HttpServer> {
    if (failure) *failure = BindFailure{std::move(message), in_use, unreadable};
    return nullptr;
  };
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("The listening address is not valid.", false);
  tcp::endpoint endpoint(address, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::set_close_on_exec(state->acceptor.native_handle());  // Asio opens it without the mark
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) platform::report_held_bytes(state->acceptor.native_handle());  // for drain_aware reads
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (ec) return fail("Could not listen on " + host + ": " + ec.message() + ".",
                      ec == asio::error::address_in_use);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Could not listen on " + host + ": " + ec.message() + ".", false);
  auto local = state->acceptor.local_endpoint(ec);
  if (!ec && state->options.fail_address_read && state->options.fail_address_read()) ec = asio::error::bad_descriptor;
  if (ec) return fail("The listening address is unavailable.", false, true);
  state->port = local.port();
  state->address = endpoint_text(local);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

uint16_t HttpServer::port() const { return state_->port; }
std::string HttpServer::address() const { return state_->address; }

size_t HttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

void HttpServer::start() {
  {
    std::lock_guard lock(state_->mutex);
    state_->accept_loop_running = true;
  }
  auto state = state_;
  asio::co_spawn(state->strand, accept_loop(state),
                 asio::bind_cancellation_slot(state->accept_cancel.slot(),
                                              [state](std::exception_ptr) { state->loop_ended(); }));
}

Task<bool> HttpServer::stop(std::chrono::milliseconds deadline) {
  auto state = state_;
  if (!state->stopping.exchange(true)) {
    state->end_accepting();
    std::lock_guard lock(state->mutex);
    // A connection waiting for bytes is woken now: its reader answers 503 or closes it.
    const bool cut_bodies = !state->options.finish_bodies_at_stop;
    state->post_to_connections([cut_bodies](Connection& connection) {
      error_code ignored;
      if (connection.phase == Phase::waiting_head || (cut_bodies && connection.phase == Phase::reading_body)) {
        connection.socket.cancel(ignored);
      } else if (connection.phase == Phase::h2 && connection.h2) {
        connection.h2->finish();  // its streams in progress finish; no new one is taken
      }
    });
    state->check_all_ended();
  }
  if (co_await state->all_ended.wait_open(deadline)) co_return true;
  // What outlives the deadline is aborted, and the stop returns only once the abort has taken
  // effect: no connection, nor the upstream exchange of its handler, goes on after it.
  state->abort_connections();
  if (state->options.abort_at_stop_deadline) co_await state->all_ended.wait_open();
  co_return false;
}

}  // namespace lanternwick
