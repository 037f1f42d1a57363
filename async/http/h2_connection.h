// Serving one of the HTTP server's connections as HTTP/2, once its client has opened with the
// preface: the connection's reader feeds an `H2Session` (h2_session.h), one writer task sends
// what the session gives, and the stop, the time limit of an idle connection and the server's
// abort reach it as they reach an HTTP/1.1 connection.
// Loops: the connection's own, for the session, its handlers and both tasks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>

#include "async/async_runtime.h"
#include "async/http/h2_session.h"

namespace lanternwick {

// What the server's connection lends its HTTP/2 session, for as long as `serve_h2` runs.
struct H2Wire {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // what the client has sent so far, the preface first
  H2Settings settings;
  std::chrono::milliseconds header_timeout;  // for the first request's head, and then for each idle spell
  // The connection's time limit: `guard` cancels the socket's operations at the limit, `unguard`
  // ends the limit and tells whether it struck.
  std::function<void(std::chrono::steady_clock::time_point)> guard;
  std::function<bool()> unguard;
  // Told of the session when it starts serving (where the server's stop finds it) and of none
  // when it is over.
  std::function<void(H2Session*)> serving;
};

// Serves the connection as HTTP/2. Returns once the session is over (or the connection gone) and
// every handler has ended: true when the connection ended in order, its last frames sent, and the
// caller is to close it so that the client reads them; false when it is cut already. The abort of
// the connection's task (the cancellation of the wait it is in) tells every handler to end and
// still waits for them.
Task<bool> serve_h2(H2Wire wire);

}  // namespace lanternwick
