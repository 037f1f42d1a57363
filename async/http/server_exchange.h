// The reading machinery behind an `HttpRequest` and its `LeavingWatch`, shared by the server's
// two ways of speaking: an HTTP/1.1 connection (http_server.cc) and an HTTP/2 stream
// (h2_session.cc). Nothing outside the server includes it.
// Loops: read and written on the request's connection loop alone.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "async/http/http_request.h"

namespace lanternwick {

struct Connection;
class RequestParser;
struct H2Stream;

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
  // parser and the fields above serve HTTP/1.1 alone.
  H2Stream* stream = nullptr;
};

struct LeavingWatch::State {
  std::shared_ptr<Connection> connection;  // HTTP/1.1: the connection whose socket is watched
  std::function<void()> on_gone;
  boost::asio::cancellation_signal cancel;  // ends the pending wait alone, none of the socket's other work
  bool active = true;
};

}  // namespace lanternwick
