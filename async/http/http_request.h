// A request as the HTTP server's handlers meet it, over HTTP/1.1 or HTTP/2 alike, and the router
// that picks its handler (see http_server.h for the server that makes them).
// Thread-safety: a request object belongs to the handler that received it; a router is read-only
// once the server has it.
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

#include "async/async_runtime.h"
#include "async/http/http_response.h"
#include "async/http/http_types.h"

namespace lanternwick {

// `stopped`: the server's stop began before the whole body was here (never under
// `HttpServerOptions::finish_bodies_at_stop`). The server then answers the request 503 with
// "connection: close", whatever the handler returns.
enum class BodyOutcome { complete, timed_out, too_large, failed, stopped };

struct BodyRead {
  BodyOutcome outcome = BodyOutcome::failed;
  std::string body;
};

// A watch on a client's connection (`HttpRequest::watch_leaving`); stopped when dropped.
// Loops: stop or drop it on the connection's loop.
class LeavingWatch {
 public:
  struct State;
  LeavingWatch() = default;
  explicit LeavingWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  LeavingWatch(LeavingWatch&&) noexcept = default;
  LeavingWatch& operator=(LeavingWatch&& other) noexcept {
    stop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~LeavingWatch() { stop(); }
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// A route's captures by name, kept in name order: a few short strings in one list, whose room
// a connection's requests reuse.
class RouteParams {
 public:
  using value_type = std::pair<std::string, std::string>;
  RouteParams() = default;
  RouteParams(std::initializer_list<value_type> params);
  // The value named `name`; an empty one is added when there is none.
  std::string& operator[](std::string_view name);
  std::vector<value_type>::const_iterator begin() const { return items_.begin(); }
  std::vector<value_type>::const_iterator end() const { return items_.end(); }
  void clear() { items_.clear(); }

 private:
  friend class HttpRouter;  // fills a matched route's captures in place
  std::vector<value_type> items_;
};

class HttpRequest {
 public:
  std::string method;                 // as received, e.g. "POST"
  std::string target;                 // the raw request target
  std::string path;                   // the target up to a '?'
  std::optional<std::string> query;   // after the '?', present (maybe empty) when there is one
  HttpHeaders headers;
  RouteParams params;                 // the route's captures
  std::string local_address;          // "127.0.0.1:port" of the server side
  std::string peer_address;
  bool host_white_space = false;      // a Host field's value, as sent, holds a space or tab inside or at its end

  // Reads the whole body: at most `limit` bytes of the stream, counting the chunks' framing and
  // the trailer with the data, within `time_limit` from this call. A declared length over the
  // limit is refused without reading; otherwise nothing past the limit is read. A chunk size line
  // or a trailer longer than the server's `header_limit` is refused as too large. Call at most
  // once.
  Task<BodyRead> read_body(size_t limit, std::chrono::milliseconds time_limit);
  // What `read_body` gives when it needs no wait: the body came whole with the head, or the read
  // is refused at once. Nothing when the read must wait for the client (or write it a "100
  // Continue" first); `read_body`, with the same limit, then carries the read on. Together they
  // are the one read.
  std::optional<BodyRead> body_at_once(size_t limit);
  // Marks this request's connection as one the handler vouches for (a proven or admitted
  // client): it no longer counts toward `HttpServerOptions::max_unmarked_connections` and is
  // never closed to make room. Marking twice is harmless. False when the connection has already
  // been closed to make room: the handler should then end it without an answer, as its client
  // cannot tell what an answer that might yet leave means.
  bool mark_connection();
  // Marks this request's connection as heard from (a well-formed greeting, not yet a proven
  // client): it still counts toward `HttpServerOptions::max_unmarked_connections`. Its client's
  // request follows on it, so it makes room only after the silent ones and those heard from again
  // (a client that repeats its greeting), the one heard from longest ago first, and never once its
  // request has begun. Harmless on a marked connection. False as for `mark_connection`.
  bool mark_connection_heard();
  // Calls `on_gone` when the client closes its connection (or it fails) with nothing left to
  // read, until the watch is stopped or dropped: start it once the body is read, to give up a long
  // wait for the answer when the client goes away. A client that has sent a further request is
  // still there. `on_gone` runs on the connection's loop, at most once.
  LeavingWatch watch_leaving(std::function<void()> on_gone);

  struct Exchange;
  std::shared_ptr<Exchange> exchange;  // the connection's reading machinery
};

using HttpHandler = std::function<Task<HttpResponse>(HttpRequest&)>;

class HttpRouter {
 public:
  void add(std::string method, std::string pattern, HttpHandler handler);

  struct Match {
    const HttpHandler* handler = nullptr;
    int refusal = 0;  // 404, 405 or 400 when there is no handler
  };
  // Fills `params` with the captures of the route found; empties it when there is none.
  Match match(const std::string& method, const std::string& path, RouteParams& params) const;

  // The route a connection's last request found (`match_again`).
  struct LastRoute {
    std::string method;
    std::string path;
    Match match;
    RouteParams params;
    bool found = false;
  };
  // `match` for the request's method and path, into its `params`; taken from `last` when it
  // found the route of the same two, and kept there. An agent asks for the same path again and
  // again on one connection, and the route depends on the method and the path alone, so the same
  // two take the same route and captures without a second look through the routes.
  Match match_again(HttpRequest& request, LastRoute& last) const;

 private:
  static constexpr size_t kLiteral = static_cast<size_t>(-1);
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    // The capture names in name order, and for each segment the place of its capture among
    // them, or kLiteral.
    std::vector<std::string> capture_names;
    std::vector<size_t> capture_of;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace lanternwick
