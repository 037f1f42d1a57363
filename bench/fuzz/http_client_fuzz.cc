// libFuzzer target: the HTTP client's reading of answers (status line, fields, content-length,
// chunked and close-delimited bodies, trailers, interim answers). A loopback server answers every
// request with the input and then closes its side; the client asks three times, each with a
// client of its own: `send` with room for any body, `send` with a body limit of 16 bytes, and
// `open` read frame by frame in frames of 5 bytes.
// Checks: the collected and the streamed answer agree (both read, with the same status, fields
// and body, or both fail); the small limit gives the same answer when the body fits it and
// "too large" when it does not; a stream's frames never hold an empty piece.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "bench/fuzz/fuzz_support.h"

using namespace lanternwick;

namespace {

constexpr size_t kSmallLimit = 16;

struct Server {
  int listener = -1;
  uint16_t port = 0;
  std::mutex mutex;
  std::string answer;  // what every connection is answered with

  std::string current() {
    std::lock_guard lock(mutex);
    return answer;
  }
};

// Reads the request's head, writes the answer, ends the sending side and waits for the client to
// close, so the client's end of every connection is the one left waiting for a minute (which a
// loopback connection may use again) and the server never resets one.
void serve(Server& server, int fd) {
  const std::string answer = server.current();
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(chunk, static_cast<size_t>(n));
  }
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client gave up early, as it may on a refused head
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
}

Server& server() {
  static Server* made = [] {
    auto* s = new Server;
    s->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s->listener, 64) != 0) {
      fuzz::fail("the answer server does not listen", strerror(errno));
    }
    socklen_t size = sizeof address;
    getsockname(s->listener, reinterpret_cast<sockaddr*>(&address), &size);
    s->port = ntohs(address.sin_port);
    std::thread([s] {
      for (;;) {
        const int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          fuzz::fail("the answer server cannot accept", strerror(errno));
        }
        std::thread(serve, std::ref(*s), fd).detach();
      }
    }).detach();
    return s;
  }();
  return *made;
}

AsyncRuntime& runtime() {
  static AsyncRuntime* made = std::move(AsyncRuntime::start({.worker_threads = 1})).value().release();
  return *made;
}

std::shared_ptr<HttpClient> client(size_t frame_bytes) {
  HttpClientOptions options;
  options.frame_bytes = frame_bytes;
  auto made = HttpClient::create(options);
  if (!made.ok()) fuzz::fail("no HTTP client", made.message());
  return *made;
}

ClientRequest request() {
  ClientRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(server().port) + "/v1/messages";
  r.headers.add("accept", "application/json");
  return r;
}

struct Read {
  bool ok = false;
  HttpFailureKind kind = HttpFailureKind::broken;
  int status = 0;
  std::vector<HttpField> fields;
  std::string body;
};

std::vector<HttpField> fields_of(const HttpHeaders& headers) {
  std::vector<HttpField> out;
  for (const HttpFieldView field : headers.fields()) out.emplace_back(field);
  return out;
}

Read collected(size_t limit) {
  ClientRequest r = request();
  r.body_limit = limit;
  auto answer = runtime().block_on(client(64 * 1024)->send(std::move(r)));
  Read read;
  if (!answer.ok()) {
    read.kind = answer.failure().kind;
    return read;
  }
  read.ok = true;
  read.status = answer->status;
  read.fields = fields_of(answer->headers);
  read.body = std::move(answer->body);
  return read;
}

Task<Read> stream_answer(std::shared_ptr<HttpClient> with) {
  Read read;
  auto opened = co_await with->open(request());
  if (!opened.ok()) {
    read.kind = opened.failure().kind;
    co_return read;
  }
  ResponseStream& stream = **opened;
  read.status = stream.status();
  read.fields = fields_of(stream.headers());
  for (;;) {
    // Not one conditional expression: this compiler destroys a temporary of a co_await inside
    // one twice.
    std::optional<Result<BodyFrame>> frame = stream.next_at_once();
    if (!frame) frame = co_await stream.next();
    if (!frame->ok()) {
      read.kind = stream.failure() ? stream.failure()->kind : HttpFailureKind::broken;
      co_return read;
    }
    const BodyFrame pieces = **frame;
    if (pieces.empty()) break;
    for (std::string_view piece : pieces) {
      if (piece.empty()) fuzz::fail("a stream frame holds an empty piece");
    }
    append_frame(read.body, pieces);
  }
  read.ok = true;
  co_return read;
}

std::string described(const Read& r) {
  if (!r.ok) return "failed (" + std::to_string(static_cast<int>(r.kind)) + ")";
  std::string text = std::to_string(r.status);
  for (const HttpField& f : r.fields) text += "\n" + f.name + ": " + f.value;
  return text + "\n\n" + r.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(server().mutex);
    server().answer.assign(reinterpret_cast<const char*>(data), size);
  }
  const Read whole = collected(size_t{1} << 20);
  const Read streamed = runtime().block_on(stream_answer(client(5)));
  if (whole.ok != streamed.ok || (whole.ok && described(whole) != described(streamed))) {
    fuzz::fail("the streamed answer reads otherwise than the collected one",
               described(whole) + "\n---- streamed:\n" + described(streamed));
  }
  const Read small = collected(kSmallLimit);
  if (whole.ok && whole.body.size() <= kSmallLimit && described(small) != described(whole)) {
    fuzz::fail("a body within the limit reads otherwise under it", described(small));
  }
  if (whole.ok && whole.body.size() > kSmallLimit && (small.ok || small.kind != HttpFailureKind::too_large)) {
    fuzz::fail("a body over the limit is not refused as too large", described(small));
  }
  return 0;
}
