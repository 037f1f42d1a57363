// HTTP/1.1 client over plain TCP and TLS (OpenSSL) for provider, sign-in and service calls.
// - https: SNI, certificate chain and host-name verification against the system's trust store
//   (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured when the client is
//   made). No proxy from the system or the environment is used; redirects are never followed.
// - Time limits: a connect limit (TCP and TLS set-up), a read limit for the wait for an answer's
//   head and for every gap between two pieces of its body, and an optional deadline over a
//   whole exchange (`ClientRequest::deadline`).
// - Bodies: `send` collects the whole answer under `ClientRequest::body_limit` and fails on the
//   first frame that goes over it (a declared length over it fails before any body is read);
//   `open` hands the answer over frame by frame, holding at most one frame plus the read buffer.
// - Connections: a keep-alive pool per loop and origin for `send` and `open`: a connection is
//   made on the calling task's loop and reused only by tasks of that loop, so a request and its
//   upstream exchange stay on the caller's loop. `connect` gives a connection of its own for
//   exchanges that must stay on one connection (the control channel's hello and request). A
//   refused connection is reported apart from other connect failures.
// Executors: every exchange and every stream frame is awaited in the calling task itself, on its
// own executor. Thread-safety: an `HttpClient` may be shared by any number of tasks on any
// threads; a `ResponseStream` or `HttpConnection` is used by one task at a time, on the loop that
// opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "async/async_runtime.h"
#include "async/http/http_types.h"

namespace lanternwick {

enum class HttpFailureKind {
  invalid_request,  // the URL or method cannot be sent
  refused,          // nobody listens at the address
  connect,          // the name did not resolve, the network failed, or the connect limit passed
  tls,              // the handshake or the certificate check failed
  timeout,          // a read limit or the exchange's deadline passed
  too_large,        // the answer's body went over the request's limit
  broken,           // the connection failed or the answer was malformed after the connect
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::broken;
  std::string message;
};

// A value or the failure that prevented it.
template <class T>
class HttpOutcome {
 public:
  // An exchange that never completed (for containers that need a default).
  HttpOutcome() : state_(HttpFailure{HttpFailureKind::broken, "The exchange did not complete."}) {}
  HttpOutcome(T value) : state_(std::move(value)) {}
  HttpOutcome(HttpFailure failure) : state_(std::move(failure)) {}
  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const HttpFailure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, HttpFailure> state_;
};

// Lets the caller of an `open` give it up while it is in progress: pulled, it cancels what the
// open waits on (connect, handshake, write or the wait for the head) at once, and the open ends
// with a failure. The connection is not pooled. Pulling after the open has ended does nothing.
// Loops: pull it on the loop the open runs on.
class OpenAbandon {
 public:
  void pull();
  bool pulled() const { return pulled_; }

 private:
  friend class HttpClient;
  bool pulled_ = false;
  std::function<void()> cancel_;  // set by the open while it waits on its connection
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host[:port]/path?query" or "https://..."
  HttpHeaders headers;  // "host" is added from the URL unless given
  std::string body;
  // Sent in place of `body` when set: a body sent more than once is shared, never copied.
  std::shared_ptr<const std::string> shared_body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  size_t body_limit = size_t{64} << 20;  // for `send`; `open` leaves limits to the reader
  OpenAbandon* abandon = nullptr;  // for `open`: lets the caller give the open up; outlives the open
};

// The bytes `request` sends.
inline const std::string& request_payload(const ClientRequest& request) {
  return request.shared_body ? *request.shared_body : request.body;
}

struct ClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds pool_idle_timeout = std::chrono::seconds(90);
  size_t pool_per_origin = 8;
  // The largest frame of a body sent with a length or to the connection's end; a chunked body's
  // frame is the chunk data the read buffer holds, lent from it.
  size_t frame_bytes = 64 * 1024;
};

// A streamed answer. Reaching the end returns its connection to the pool when it may be reused;
// dropping it earlier closes the connection.
class ResponseStream : public BodySource {
 public:
  ~ResponseStream() override;
  int status() const;
  const HttpHeaders& headers() const;
  // The next frame, lent from the connection's read buffer (a chunked body) or its frame space
  // (any other); no pieces at the end, or an error; after an error the stream is over.
  Task<Result<BodyFrame>> next() override;
  // The frame when the read buffer holds all of it: the rest of a declared length, chunk data, or
  // the end.
  std::optional<Result<BodyFrame>> next_at_once() override;
  // The whole body has been read: the next frame is the end.
  bool ended() const override;
  // The failure behind the last error, for callers that tell kinds apart.
  const std::optional<HttpFailure>& failure() const;
  // Bytes of memory the stream holds for reading right now (read buffer plus frame).
  size_t buffered_capacity() const;

  struct State;

 protected:
  // The client makes the stream and its state in one allocation.
  explicit ResponseStream(State& state) : state_(&state) {}

 private:
  State* state_;
};

// One connection of its own, never pooled; exchanges on it run one after another.
class HttpConnection {
 public:
  ~HttpConnection();
  // `request.url` must name this connection's origin.
  Task<HttpOutcome<ClientResponse>> send(ClientRequest request);

  struct State;
  explicit HttpConnection(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  // Fails with "HTTP client unavailable." when the TLS set-up cannot be made.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();

  Task<HttpOutcome<ClientResponse>> send(ClientRequest request);
  Task<HttpOutcome<std::unique_ptr<ResponseStream>>> open(ClientRequest request);
  // Connects to the origin of `url` (its path is ignored) within the connect limit.
  Task<HttpOutcome<std::unique_ptr<HttpConnection>>> connect(const std::string& url);

  size_t pooled_connections() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace lanternwick
