// The HTTP server's own connection and shared state, for the server's sources alone (the
// HTTP/1.1 path in http_server.cc and the HTTP/2 one in h2_connection.cc); nothing else includes it.
// Loops: a connection's members are read and written on its own executor unless marked otherwise;
// the state's members below its mutex are guarded by it.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async_sync.h"
#include "async/cancellable_task.h"
#include "async/http/answer_write.h"
#include "async/http/http_server.h"
#include "platform/socket_state.h"

namespace lanternwick {

class RequestParser;
class H2Session;
struct H2Stream;

struct Connection;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(IoExecutor ex, HttpRouter r, HttpServerOptions o)
      : strand(boost::asio::make_strand(ex)),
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
  boost::asio::strand<IoExecutor> strand;     // the accept loop and the acceptor
  boost::asio::ip::tcp::acceptor acceptor;
  HttpRouter router;
  HttpServerOptions options;
  AsyncSemaphore slots;
  boost::asio::cancellation_signal accept_cancel;  // emitted on `strand`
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
    boost::asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      self->accept_cancel.emit(boost::asio::cancellation_type::terminal);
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
  Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<HttpServer::State> st, AsyncSemaphore::Permit p,
             size_t loop)
      : socket(std::move(s)),
        server(std::move(st)),
        slot(std::move(p)),
        loop_index(loop),
        timer(socket.get_executor()) {}

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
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
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::steady_clock::time_point timer_at = std::chrono::steady_clock::time_point::max();  // the pending wait's expiry; max: none
  bool guarding = false;  // an operation is in progress under `deadline`
  bool struck = false;    // the limit cancelled it

  // Closes the socket on the connection's executor; its pending operations end at once.
  void close_soon() {
    boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      self->close_socket();
    });
  }

  // With the unmarked cap every close of the socket is made under the server's mutex, so that the
  // accept loop's look at a listed connection's socket never reaches a descriptor number already
  // closed and given anew.
  void close_socket() {
    std::unique_lock lock(server->mutex, std::defer_lock);
    if (server->options.max_unmarked_connections) lock.lock();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Whether some of a request has arrived: taken in by the connection, or waiting in the socket.
  // REQUIRES: server mutex held
  bool request_coming() {
    // The socket first: bytes the connection reads were marked begun before they left it.
    return platform::data_waiting(socket.native_handle()) || request_begun.load();
  }

  void arm(std::chrono::steady_clock::time_point at) {
    timer_at = at;
    timer.expires_at(at);  // a pending wait ends with operation_aborted
    timer.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
      if (ec || at != self->timer_at) return;
      self->timer_at = std::chrono::steady_clock::time_point::max();
      if (!self->guarding) return;
      if (std::chrono::steady_clock::now() < self->deadline) return self->arm(self->deadline);
      self->struck = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  // Starts an operation with a time limit: at `limit` the socket's pending operations are
  // cancelled. `unguard` ends it and tells whether the limit struck.
  void guard(std::chrono::steady_clock::time_point limit) {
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

struct HttpRequest::Exchange {
  Connection* connection;
  RequestParser* parser;
  bool body_started = false;
  bool stopped = false;  // the body read was cut by the server's stop
  // `body_at_once` began the read and left its wait to `read_body`, the "100 Continue" with it
  // when the client expects one.
  bool body_waits = false;
  bool continue_due = false;
  size_t body_taken = 0;  // bytes of the body's part the parser has taken
  // The parser has seen every byte the buffer holds and asked for more: those bytes go to it
  // again only with newly read ones behind them (Beast takes a second look at the same bytes
  // as a broken promise).
  bool held_seen = false;
  // A request of an HTTP/2 connection: its stream reads the body and watches the client; the
  // fields above serve HTTP/1 alone.
  H2Stream* stream = nullptr;
};

struct LeavingWatch::State {
  std::shared_ptr<Connection> connection;
  std::function<void()> on_gone;
  boost::asio::cancellation_signal cancel;  // ends the pending wait alone, none of the socket's other work
  bool active = true;
};

}  // namespace lanternwick
