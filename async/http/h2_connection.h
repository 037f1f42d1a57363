// Serving one of the HTTP server's connections as HTTP/2, once its client has opened with the
// preface: the connection's reader feeds an `H2Session` (h2_session.h), one writer task sends
// what the session gives, and the stop, the time limit of an idle connection and the server's
// abort reach it as they reach an HTTP/1.1 connection.
// Loops: the connection's own, for the session, its handlers and both tasks.
#pragma once

#include <memory>

#include "async/async_runtime.h"

namespace lanternwick {

struct Connection;

// Serves the connection as HTTP/2; its buffer holds what the client has sent so far, the preface
// first. Returns once the session is over (or the connection gone) and every handler has ended:
// true when the connection ended in order, its last frames sent, and the caller is to close it so
// that the client reads them; false when it is closed already.
Task<bool> serve_h2(std::shared_ptr<Connection> c);

}  // namespace lanternwick
