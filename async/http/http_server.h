// HTTP/1.1 server with keep-alive on the asynchronous runtime, for the control channel and the
// local proxy.
// - A small router: literal segments, "{name}" for one percent-decoded segment, "{*name}" for the
//   rest of the path. No route for the path (and none for a path without its leading '/'): 404; a
//   route for the path but not the method: 405. Both with an empty body. A capture that does not
//   decode to UTF-8 text: 400.
// - Two-phase reading: a handler gets the request head first (raw target, raw header fields with
//   repeats kept) and reads the body only after its own checks, through `read_body`, with a size
//   limit and a time limit that starts when it calls. A head the parser refuses is answered 400
//   with an empty body. When an answer leaves request bytes unread (a refusal, a 408, a 413), the
//   server half-closes and drains briefly before closing, so the client reads the answer instead
//   of a reset. A connection that opens with the HTTP/2 preface is served as HTTP/2 (prior
//   knowledge, h2_session.h) with the same router and hooks, each stream a request; a request line
//   of any other version than HTTP/1.x is closed unanswered.
// - Hooks: a time limit for each request head (also the idle limit of a kept-alive connection), a
//   cap on open connections (further connections wait in the listen backlog), a total cap (a
//   connection accepted at it is closed at once, unanswered), an admission check per accepted
//   connection that may refuse it silently, and an optional cap on connections no handler has
//   marked (see `mark_connection`): a connection beyond it closes an unmarked one with no request
//   begun, taken in or waiting in its socket: the oldest that no handler has heard from (see
//   `mark_connection_heard`), else the oldest heard from more than once, else the one heard from
//   longest ago; when there is none, the newcomer is closed at once, unanswered.
// - A graceful stop with a deadline (see `stop`).
// - A failure that escapes a connection's task (a handler's own becomes a 500) closes that
//   connection and is logged as "http_connection" with outcome "panicked"; the others go on.
// Loops: bound to an executor of an `AsyncRuntime` loop, the server accepts on that loop and hands
// each accepted socket to the runtime loop with the fewest of this server's open connections
// (ties in turn); the connection lives on that loop from accept to close, and its admission check
// and handlers run in its own task there (handlers may switch executors and come back). Bound to
// any other executor, every connection runs on a strand of it.
// Thread-safety: `bind`, `start`, `stop` and `open_connections` may be called from any thread; a
// request object belongs to the handler that received it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "async/async_runtime.h"
#include "async/http/http_request.h"
#include "async/http/http_response.h"
#include "async/http/http_types.h"

namespace lanternwick {

struct ConnectionInfo {
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
};

struct HttpServerOptions {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  size_t max_connections = 1024;
  size_t header_limit = 64 * 1024;
  std::chrono::milliseconds drain_time = std::chrono::milliseconds(500);
  // Runs for every accepted connection, in the connection's own task before it is served; false
  // closes it without a word. Other accepts do not wait for it.
  std::function<Task<bool>(const ConnectionInfo&)> admit;
  // When set: at this many open connections, a newly accepted one is closed at once, unanswered.
  std::optional<size_t> max_total_connections;
  // When set: at most this many open connections that no handler has marked; a connection
  // accepted beyond it closes an unmarked one with no request begun (the oldest no handler has
  // heard from, else the oldest heard from more than once, else the one heard from longest ago),
  // else is itself closed at once, unanswered. Marked connections and those with a request begun
  // are never closed for it. The caps above still apply to all connections.
  std::optional<size_t> max_unmarked_connections;
  // What a stop does at its deadline (see `HttpServer::stop`): false closes whatever is left and
  // returns at once; true aborts it and returns only once every connection's task has ended.
  bool abort_at_stop_deadline = false;
  // What a stop does to a request whose head was read but whose body is still to come: false
  // answers it 503 at once; true lets its body arrive and its handler answer, within the stop's
  // deadline. A connection still waiting for a head is cut either way.
  bool finish_bodies_at_stop = false;
  // Asked once the listener is bound: true makes the read of its bound address count as failed.
  // Only tests set it; nothing from outside can make that read fail.
  std::function<bool()> fail_address_read;
};

class HttpServer {
 public:
  struct BindFailure {
    std::string message;
    bool address_in_use = false;
    bool address_unreadable = false;  // bound and listening, but its local address could not be read
  };
  // Binds `host:port` (port 0: the system picks one). Nothing is served before `start`.
  static std::unique_ptr<HttpServer> bind(IoExecutor executor, const std::string& host, uint16_t port,
                                          HttpRouter router, HttpServerOptions options,
                                          BindFailure* failure = nullptr);
  ~HttpServer();

  uint16_t port() const;
  std::string address() const;  // host:port as text, e.g. "127.0.0.1:49152"

  void start();
  // Stops accepting and, at once: closes idle connections (kept alive, or not yet sent a byte of a
  // head) and answers 503 with "connection: close" on every connection whose request head or body
  // is still being read (a head that completes after the stop began is answered so too; a body
  // read on under `HttpServerOptions::finish_bodies_at_stop`). Requests already in their handlers
  // finish their answer and their connection closes; the stop waits for
  // them only until `deadline`, then closes whatever is left. With
  // `HttpServerOptions::abort_at_stop_deadline` it aborts it instead: each connection closes and
  // its task ends at the wait it is in, the upstream exchange its handler awaits included (a
  // handler busy in blocking work ends at its next wait), and the stop returns once every
  // connection task has ended. True when everything ended in time.
  Task<bool> stop(std::chrono::milliseconds deadline);

  size_t open_connections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lanternwick
