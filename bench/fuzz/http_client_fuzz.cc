// libFuzzer target: the HTTP client's reading of answers (status line, fields, content-length,
// chunked and close-delimited bodies, trailers, interim answers), and the tool's control client
// reading the service's answers. A loopback server answers every request with the input and then
// closes its side. The first byte picks the reader:
// - the HTTP client, asked three times, each with a client of its own: `send` with room for any
//   body, `send` with a body limit of 16 bytes, and `open` read frame by frame in frames of 5 bytes;
// - the control client's hello: the server, found through the data folder's "control.json", answers
//   the hello with the input, "{proof}" in it standing for the proof of the hello's challenge, and
//   closes before the operation; the client sends an operation and probes the owner;
// - the control client's operation: the server proves itself, then answers the operation with the
//   input.
// Checks: the collected and the streamed answer agree (both read, with the same status, fields
// and body, or both fail); the small limit gives the same answer when the body fits it and
// "too large" when it does not; a stream's frames never hold an empty piece. The control client
// always finds the owner; an owner whose hello the probe takes is not refused for its identity,
// and the version it tells is taken only in its form; an answer is a value the reply writes and
// reads back the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "runtime/control/control_client.h"
#include "runtime/control/control_file.h"
#include "runtime/operations/reply.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr size_t kSmallLimit = 16;

// The control channel's token in the scratch data folder's "control.json".
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// How the server answers a connection: with the input; the hello with the input (the proof put
// in); or the hello with its proof and the next request with the input.
enum class Role { plain, hello, operation };

struct Server {
  int listener = -1;
  uint16_t port = 0;
  std::mutex mutex;
  std::string answer;  // what every connection is answered with
  Role role = Role::plain;
  std::vector<std::thread> connections;  // one thread each, accepted since the last wait

  std::pair<std::string, Role> current() {
    std::lock_guard lock(mutex);
    return {answer, role};
  }
  // Waits until the thread of every connection of this input has ended, so that none outlives it
  // (and what a connection held is never counted against the next input).
  void wait_until_idle() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex);
      ended.swap(connections);
    }
    for (std::thread& thread : ended) thread.join();
  }
};

// Reads up to the end of a request's head into `buffered` and takes the head out of it.
std::string read_head(int fd, std::string& buffered) {
  char chunk[4096];
  while (buffered.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = buffered.find("\r\n\r\n");
  std::string head = buffered.substr(0, end == std::string::npos ? buffered.size() : end + 4);
  buffered.erase(0, head.size());
  return head;
}

void send_all(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client gave up early, as it may on a refused head
    sent += static_cast<size_t>(n);
  }
}

// The proof of the challenge a hello's head carries.
std::string proof_for(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view field = "\r\nx-lanternwick-challenge:";
  const size_t at = lower.find(field);
  if (at == std::string::npos) return {};
  const size_t start = head.find_first_not_of(' ', at + field.size());
  const size_t end = head.find("\r\n", start);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  return control_proof(kToken, head.substr(start, end - start));
}

std::string with_proof(std::string answer, const std::string& proof) {
  for (size_t at = answer.find("{proof}"); at != std::string::npos; at = answer.find("{proof}", at + proof.size())) {
    answer.replace(at, 7, proof);
  }
  return answer;
}

// Reads the request's head, writes the answer, ends the sending side and waits for the client to
// close, so the client's end of every connection is the one left waiting for a minute (which a
// loopback connection may use again) and the server never resets one.
void serve(Server& server, int fd) {
  const auto [answer, role] = server.current();
  std::string buffered;
  const std::string head = read_head(fd, buffered);
  if (role == Role::plain) {
    send_all(fd, answer);
  } else if (role == Role::hello) {
    send_all(fd, with_proof(answer, proof_for(head)));
  } else {
    const std::string proved = R"({"proof":")" + proof_for(head) + R"("})";
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(proved.size()) +
                     "\r\n\r\n" + proved);
    (void)read_head(fd, buffered);
    send_all(fd, answer);
  }
  char chunk[4096];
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
        std::lock_guard lock(s->mutex);
        s->connections.emplace_back(serve, std::ref(*s), fd);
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

void answer_with(std::string_view input, Role role) {
  std::lock_guard lock(server().mutex);
  server().answer.assign(input);
  server().role = role;
}

void check_client(std::string_view input) {
  answer_with(input, Role::plain);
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
}

// The data folder whose "control.json" names the server, as a running owner's does.
const std::string& owner_folder() {
  static const std::string folder = [] {
    const fs::path made = fuzz::fresh_folder("owner");
    ControlDescriptor descriptor;
    descriptor.address = "127.0.0.1:" + std::to_string(server().port);
    descriptor.token = kToken;
    descriptor.pid = static_cast<int64_t>(getpid());
    if (!write_control_descriptor(made.string(), descriptor).ok()) fuzz::fail("no control descriptor");
    return made.string();
  }();
  return folder;
}

ControlOutcome ask_owner() {
  // One try: a try the client makes again waits first, and the server answers every try alike.
  ControlClientLimits limits;
  limits.retries = 0;
  return runtime().block_on(
      send_to_owner(owner_folder(), R"({"operation":"snapshot"})", std::chrono::seconds(5), limits));
}

bool identity_failure(const std::string& text) {
  return text == client_message::kIdentity || text == client_message::kInvalidIdentity ||
         text == client_message::kAuthRefused;
}

void check_owner_hello(std::string_view input) {
  answer_with(input, Role::hello);
  const ControlOutcome outcome = ask_owner();
  if (outcome.kind == ControlOutcome::Kind::no_owner) fuzz::fail("a listening owner was not found");
  const OwnerProbe probe = runtime().block_on(probe_owner(owner_folder(), std::chrono::seconds(5)));
  if (probe.kind == OwnerProbe::Kind::answers && identity_failure(outcome.failure)) {
    fuzz::fail("an owner whose hello the probe takes was refused for its identity", outcome.failure);
  }
  if (probe.owner_version && (probe.owner_version->size() > 32 || probe.owner_version->find_first_of("\r\n") != std::string::npos)) {
    fuzz::fail("an owner's version taken past its form", *probe.owner_version);
  }
}

void check_owner_answer(std::string_view input) {
  answer_with(input, Role::operation);
  const ControlOutcome outcome = ask_owner();
  if (outcome.kind == ControlOutcome::Kind::no_owner) fuzz::fail("a listening owner was not found");
  if (outcome.kind == ControlOutcome::Kind::failed) return;
  const std::string text = write_reply(Reply::answer(outcome.value));
  auto again = read_reply(text);
  if (!again.ok() || !again->ok || json::write_value(again->value) != json::write_value(outcome.value)) {
    fuzz::fail("an owner's answer does not read back as the reply it was", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 3);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_client(picked->input); break;
    case 1: check_owner_hello(picked->input); break;
    default: check_owner_answer(picked->input); break;
  }
  server().wait_until_idle();
  return 0;
}
