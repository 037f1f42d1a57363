// libFuzzer target: the HTTP server's reading of requests, as the proxy and the control channel
// meet it: the input goes on a loopback connection to a server with the proxy's route shapes,
// whose handlers read the body (content-length or chunked, with trailers) under a limit. The
// server answers every request with a well-formed status line or closes. Each request a handler
// read whole is written again by the client's own head writer and sent on a fresh connection,
// and the server must read the same method, target, fields and body from it. An input of odd length
// goes to a second server with the control channel's cap on connections no handler marked, whose
// heads are each read once their first bytes are in (so that a look for a connection to close
// finds them); the rest to one without it, as the proxy's. An input that opens with the HTTP/2
// preface must not get an HTTP/1 answer; what its session reads is h2_fuzz's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/h2_session.h"
#include "async/http/http_server.h"
#include "async/http/wire_head.h"
#include "bench/fuzz/fuzz_support.h"

using namespace lanternwick;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::string peer;  // the client's address and port: which connection the request came on
  std::string method;
  std::string target;
  std::vector<HttpField> fields;
  std::string body;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::mutex seen_mutex;
std::vector<Seen> seen;

Task<HttpResponse> read_whole(HttpRequest& request) {
  BodyRead read = co_await request.read_body(65536, 60s);
  if (read.outcome == BodyOutcome::too_large) co_return HttpResponse::empty(413);
  if (read.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
  {
    std::lock_guard lock(seen_mutex);
    seen.push_back({request.peer_address, request.method, request.target, {request.headers.fields().begin(), request.headers.fields().end()}, read.body});
  }
  HttpResponse response;
  response.headers.add("content-type", "application/octet-stream");
  response.body = std::move(read.body);
  co_return response;
}

struct Server {
  std::unique_ptr<AsyncRuntime> runtime;
  std::unique_ptr<HttpServer> http;
  uint16_t port = 0;
};

Server& server(bool capped) {
  static Server* servers[2] = {nullptr, nullptr};
  Server*& s = servers[capped ? 1 : 0];
  if (s == nullptr) s = [capped] {
    auto* made = new Server;
    made->runtime = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
    HttpRouter router;
    router.add("POST", "/{provider}/{pool}/v1/{*operation}", read_whole);
    router.add("POST", "/v1/operation", read_whole);
    router.add("GET", "/{*path}", read_whole);
    router.add("PUT", "/{*path}", read_whole);
    router.add("HEAD", "/{*path}", read_whole);
    HttpServerOptions options;
    // Longer than the client waits: a stalled server shows as one that does not answer, never as
    // a request refused for its time.
    options.header_timeout = 60s;
    options.drain_time = 20ms;
    options.header_limit = 16 * 1024;
    if (capped) options.max_unmarked_connections = 64;
    made->http = HttpServer::bind(made->runtime->executor(), "127.0.0.1", 0, std::move(router), options);
    if (!made->http) fuzz::fail("the server does not bind");
    made->http->start();
    made->port = made->http->port();
    return made;
  }();
  return *s;
}

struct Exchanged {
  std::string answer;
  std::string client;  // the client's address and port, as the server names its peer
};

// Sends `bytes` on a new connection, ends the sending side and reads everything until the server
// closes.
Exchanged send_on_new_connection(std::string_view bytes, uint16_t port) {
  // Each connection comes from an address and port of its own, never used twice in a run: a
  // thousand connections a second would otherwise use up the local ports that closed connections
  // still hold for a minute, and a port the kernel picks again may meet the server's own record of
  // an earlier connection from it (the server closes first after a refusal), which resets the new
  // one.
  static uint64_t next_source = 0;
  int fd = -1;
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint64_t k = next_source++;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | (0x100u + static_cast<uint32_t>(k % 0xFE00u)));
    source.sin_port = htons(static_cast<uint16_t>(20000 + (k / 0xFE00u) % 40000));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0) break;
    if (errno != EADDRINUSE) fuzz::fail("cannot bind the client", strerror(errno));
    close(fd);  // still held by a connection of an earlier run: the next one
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal interrupts a waiting call (it is set without restarting them): each
  // call below is made again when a signal cut it. A connect cut short goes on by itself.
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EISCONN) break;
    if (errno != EINTR && errno != EALREADY) fuzz::fail("cannot connect", strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  const std::string client = std::string(host) + ":" + std::to_string(ntohs(bound.sin_port));
  timeval limit{.tv_sec = 8, .tv_usec = 0};  // below the fuzzer's own limit of 10 s
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, as it may after a refusal
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[8192];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fuzz::fail("the server neither answers nor closes");
    // An end, or a reset where the server closed with bytes of the client's still unread: what
    // came before it is the answer.
    if (n < 0 && errno != ECONNRESET) fuzz::fail("the connection failed before the server closed it", strerror(errno));
    break;
  }
  close(fd);
  return {std::move(answer), client};
}

std::vector<Seen> take_seen() {
  std::lock_guard lock(seen_mutex);
  return std::exchange(seen, {});
}

bool framing_field(std::string_view name) {
  return http_name_equals(name, "content-length") || http_name_equals(name, "transfer-encoding");
}

Seen without_framing(Seen request, bool drop_host) {
  request.peer.clear();
  std::erase_if(request.fields, [&](const HttpField& f) {
    return framing_field(f.name) || (drop_host && http_name_equals(f.name, "host"));
  });
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  take_seen();
  const uint16_t port = server(size % 2 == 1).port;
  const Exchanged first = send_on_new_connection(input, port);
  const std::string& answer = first.answer;
  // A connection that opens with the HTTP/2 preface is answered in HTTP/2 frames (h2_fuzz reads
  // them): never with an HTTP/1.1 answer, and its requests are not written again here.
  if (input.starts_with(kH2Preface.substr(0, 14))) {
    if (answer.starts_with("HTTP/")) fuzz::fail("an HTTP/1 answer to the HTTP/2 preface", answer);
    take_seen();
    return 0;
  }
  if (!answer.empty() && (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0)) {
    fuzz::fail("an answer without a status line", answer);
  }
  for (const Seen& request : take_seen()) {
    HttpHeaders fields;
    bool has_host = false;
    for (const HttpField& f : request.fields) {
      if (framing_field(f.name)) continue;
      has_host = has_host || http_name_equals(f.name, "host");
      fields.add(f.name, f.value);
    }
    std::string again;
    request_head(request.method, request.target, "fuzz.invalid", fields, request.body.size(), again);
    again += request.body;
    const Exchanged second = send_on_new_connection(again, port);
    const std::string& client = second.client;
    std::vector<Seen> reread = take_seen();
    for (const Seen& late : reread) {
      if (late.peer == first.client) fuzz::fail("a request was handled after its connection closed", late.target);
    }
    std::erase_if(reread, [&](const Seen& r) { return r.peer != client; });
    if (reread.size() != 1) {
      fuzz::fail("a request written again is not read as one request",
                 again + "(read " + std::to_string(reread.size()) + " times; answered: " + second.answer + ")");
    }
    if (!(without_framing(reread[0], !has_host) == without_framing(request, false))) {
      fuzz::fail("a request written again reads otherwise", again);
    }
  }
  return 0;
}
