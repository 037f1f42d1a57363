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
// "too large" when it does not, and so does a stream's body read whole within a limit; a stream's
// frames never hold an empty piece. The control client
// always finds the owner; an owner whose hello the probe takes is not refused for its identity,
// and the version it tells is taken only in its form; an answer is a value the reply writes and
// reads back the same.
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_loopback.h"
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

// What every connection is answered with, and how.
struct Script {
  std::mutex mutex;
  std::string answer;
  Role role = Role::plain;

  std::pair<std::string, Role> current() {
    std::lock_guard lock(mutex);
    return {answer, role};
  }
};

Script& script() {
  static Script* made = new Script;
  return *made;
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
void serve(int fd) {
  using fuzz::read_head;
  using fuzz::send_all;
  const auto [answer, role] = script().current();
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

fuzz::LoopbackServer& server() {
  static fuzz::LoopbackServer* made = new fuzz::LoopbackServer(serve);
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
  r.url = "http://127.0.0.1:" + std::to_string(server().port()) + "/v1/messages";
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

// The body of an answer opened with frames of 5 bytes, read whole within `limit` bytes.
Task<std::optional<std::string>> body_within(std::shared_ptr<HttpClient> with, size_t limit) {
  auto opened = co_await with->open(request());
  if (!opened.ok()) co_return std::nullopt;
  co_return co_await read_body_within(**opened, limit);
}

std::string described(const Read& r) {
  if (!r.ok) return "failed (" + std::to_string(static_cast<int>(r.kind)) + ")";
  std::string text = std::to_string(r.status);
  for (const HttpField& f : r.fields) text += "\n" + f.name + ": " + f.value;
  return text + "\n\n" + r.body;
}

void answer_with(std::string_view input, Role role) {
  std::lock_guard lock(script().mutex);
  script().answer.assign(input);
  script().role = role;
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
  for (const size_t limit : {kSmallLimit, size_t{1} << 20}) {
    const std::optional<std::string> body = runtime().block_on(body_within(client(5), limit));
    const bool fits = whole.ok && whole.body.size() <= limit;
    if (body.has_value() != fits || (fits && *body != whole.body)) {
      fuzz::fail("a body read whole within a limit reads otherwise than the collected one", body.value_or("(none)"));
    }
  }
}

// The data folder whose "control.json" names the server, as a running owner's does.
const std::string& owner_folder() {
  static const std::string folder = [] {
    const fs::path made = fuzz::fresh_folder("owner");
    Descriptor descriptor;
    descriptor.address = "127.0.0.1:" + std::to_string(server().port());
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
