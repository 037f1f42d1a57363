#include "async/http/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/drain_aware_read.h"
#include "async/http/client_url.h"
#include "async/http/parsed_field.h"
#include "async/http/prompt_write.h"
#include "async/http/wire_head.h"
#include "platform/close_on_exec.h"
#include "platform/socket_state.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadBufferLimit = 256 * 1024;
constexpr size_t kPooledBufferBytes = 16 * 1024;  // the most an idle pooled connection keeps per buffer

Clock::time_point earliest(Clock::time_point limit, std::optional<Clock::time_point> deadline) {
  return deadline && *deadline < limit ? *deadline : limit;
}

HttpFailure failure(HttpFailureKind kind, std::string message) { return {kind, std::move(message)}; }

// Where the chunks of a chunked body lie in the read buffer: the parser hands each piece of chunk
// data here in place of a body, so a stream can lend them without copying.
struct ChunkPieces {
  std::vector<std::string_view> pieces;
  size_t passed = 0;  // bytes at the buffer's front the parser has gone past, still lent

  void take(beast::string_view data) { pieces.emplace_back(data.data(), data.size()); }
};

// Beast's response parser that hands the status and the head's fields straight to an
// `HttpHeaders` (no Beast message between: its fields would be allocated, kept in a tree and
// copied again) and writes body bytes where `body()` points, as Beast's buffer body does: the
// caller points it at free room before each put and the parser moves it past what it wrote, and
// with no room left it stops with `need_buffer`. Chunk data goes to `lend_chunks_to` when set.
// Fields of a chunked body's trailer are checked and dropped.
class Parser final : public http::basic_parser<false> {
 public:
  struct Room {
    char* data = nullptr;
    size_t size = 0;
  };

  int status() const { return status_; }
  HttpHeaders& headers() { return headers_; }
  Room& body() { return room_; }
  void lend_chunks_to(ChunkPieces& chunks) { chunks_ = &chunks; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
    ec = {};
  }
  void on_response_impl(int code, beast::string_view, int, error_code& ec) override {
    status_ = code;
    headers_.reserve(16);
    ec = {};
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    keep_parsed_field(headers_, head_done_, name, value, ec);
  }
  void on_header_impl(error_code& ec) override {
    head_done_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  size_t on_body_impl(beast::string_view data, error_code& ec) override {
    if (room_.data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const size_t n = std::min(data.size(), room_.size);
    std::memcpy(room_.data, data.data(), n);
    room_.data += n;
    room_.size -= n;
    ec = n == data.size() ? error_code{} : error_code(http::error::need_buffer);
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    if (!chunks_) return on_body_impl(data, ec);
    chunks_->take(data);
    ec = {};
    return data.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  int status_ = 0;
  HttpHeaders headers_;
  Room room_;
  ChunkPieces* chunks_ = nullptr;
  bool head_done_ = false;
};

}  // namespace

// The loop a task runs on: the execution context behind its executor.
using LoopKey = const asio::execution_context*;

LoopKey loop_key(const IoExecutor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// The time limit of a connection's operation in progress. One timer per connection, moved only
// when a limit comes earlier than its expiry: the exchanges of a kept connection arm no timer of
// their own, and an operation that ends before its limit leaves the timer where it is (a pooled
// connection's wait stays pending until it expires or the connection goes). At the limit, the
// socket is closed: what is pending ends at once, and a composed operation (a TLS read, a write
// in parts) cannot start another wait after it. A timed-out connection is never used again.
// Shared with the timer's pending wait, which may outlive the connection. Loops: the connection's.
struct OperationLimit {
  explicit OperationLimit(const IoExecutor& executor) : timer(executor) {}

  asio::steady_timer timer;
  tcp::socket* socket = nullptr;  // the connection's lowest layer; null once the connection is gone
  Clock::time_point deadline{};
  Clock::time_point timer_at = Clock::time_point::max();  // the pending wait's expiry; max: none
  bool guarding = false;  // an operation is in progress under `deadline`
  bool struck = false;    // the limit cancelled it
};

void arm(const std::shared_ptr<OperationLimit>& limit, Clock::time_point at) {
  limit->timer_at = at;
  limit->timer.expires_at(at);  // a pending wait ends with operation_aborted
  limit->timer.async_wait([limit, at](error_code ec) {
    if (ec || at != limit->timer_at) return;
    limit->timer_at = Clock::time_point::max();
    if (!limit->guarding || limit->socket == nullptr) return;
    if (Clock::now() < limit->deadline) return arm(limit, limit->deadline);
    limit->struck = true;
    error_code ignored;
    limit->socket->close(ignored);
  });
}

// One connection: a TCP socket, or a TLS stream over one, made on the executor of the task that
// opened it and pooled only for tasks of the same loop.
struct Conn {
  Conn(IoExecutor ex, client_url::OriginView o)
      : executor(std::move(ex)),
        loop(loop_key(executor)),
        origin(o),
        host_header(origin.host_header()),
        buffer(kReadBufferLimit),
        limit(std::make_shared<OperationLimit>(executor)) {}
  ~Conn() {
    limit->socket = nullptr;
    limit->timer.cancel();
  }

  IoExecutor executor;
  LoopKey loop;
  client_url::Origin origin;
  std::string host_header;  // made once: every exchange sends it
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<beast::ssl_stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> frame_space;  // where body bytes land before they become a frame
  size_t frame_space_bytes = 0;
  Clock::time_point idle_since{};
  // The exchange in progress: its answer's parser and its request's head, made in place, so an
  // exchange on a pooled connection needs no memory of its own for them.
  std::optional<Parser> parser;
  std::string request_text;
  std::shared_ptr<OperationLimit> limit;

  tcp::socket& socket() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // A pooled connection is fit for reuse when the peer has neither closed it nor sent anything.
  bool still_open() {
    auto& socket = this->socket();
    return socket.is_open() && buffer.size() == 0 && platform::quiet_and_open(socket.native_handle());
  }

  // Starts an operation that must end by `at`; `unguard` ends it and turns the limit's close into
  // `beast::error::timeout`.
  void guard(Clock::time_point at) {
    limit->deadline = at;
    limit->guarding = true;
    limit->struck = false;
    if (limit->timer_at > at) arm(limit, at);
  }
  void unguard(error_code& ec) {
    limit->guarding = false;
    if (std::exchange(limit->struck, false)) ec = beast::error::timeout;
  }
};

namespace {

uint64_t next_serial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

// The idle connections of one loop, by origin. Its lock is only ever contended when a stream
// created on one loop ends on another; the loop's own tasks take it one at a time. A loop talks
// to a handful of origins, so they are searched in turn, each only compared for equality.
struct LoopPool {
  using Idle = std::vector<std::unique_ptr<Conn>>;
  mutable std::mutex mutex;
  std::vector<std::pair<client_url::Origin, Idle>> idle;

  // The idle connections to `origin`, or null when it has none. REQUIRES: mutex held
  Idle* idle_to(const client_url::OriginView& origin) {
    for (auto& [kept, list] : idle) {
      if (client_url::OriginView(kept) == origin) return &list;
    }
    return nullptr;
  }
};

struct HttpClient::Shared {
  HttpClientOptions options;
  const uint64_t serial = next_serial();  // never reused, unlike an address
  ssl::context tls{ssl::context::tls_client};
  mutable std::shared_mutex pools_mutex;  // guards `pools`; a loop's pool, once made, stays
  std::unordered_map<LoopKey, std::unique_ptr<LoopPool>> pools;

  LoopPool& pool_of(LoopKey loop) {
    // A loop asks for its own pool again and again: the last answer is kept per thread, by the
    // client's serial number, since a pool stays as long as its client.
    struct Kept {
      uint64_t serial = 0;
      LoopKey loop = nullptr;
      LoopPool* pool = nullptr;
    };
    thread_local Kept kept;
    if (kept.serial == serial && kept.loop == loop) return *kept.pool;
    LoopPool& found = find_pool(loop);
    kept = Kept{serial, loop, &found};
    return found;
  }

  LoopPool& find_pool(LoopKey loop) {
    {
      std::shared_lock lock(pools_mutex);
      auto found = pools.find(loop);
      if (found != pools.end()) return *found->second;
    }
    std::unique_lock lock(pools_mutex);
    auto& slot = pools[loop];
    if (!slot) slot = std::make_unique<LoopPool>();
    return *slot;
  }

  // An idle connection to `origin` made on `loop`, fit for reuse, or null.
  std::unique_ptr<Conn> take(LoopKey loop, const client_url::OriginView& origin) {
    LoopPool& pool = pool_of(loop);
    std::lock_guard lock(pool.mutex);
    LoopPool::Idle* list = pool.idle_to(origin);
    if (!list) return nullptr;
    while (!list->empty()) {
      auto conn = std::move(list->back());
      list->pop_back();
      if (Clock::now() - conn->idle_since < options.pool_idle_timeout && conn->still_open()) {
        return conn;
      }
    }
    return nullptr;
  }

  // Pools `conn` with the idle connections of the loop it was made on. A pooled connection keeps
  // small buffers only: a stream's frame-sized ones go back to the allocator, so an idle service
  // holds no memory for the streams it served.
  void give_back(std::unique_ptr<Conn> conn) {
    conn->idle_since = Clock::now();
    if (conn->buffer.size() == 0 && conn->buffer.capacity() > kPooledBufferBytes) conn->buffer.shrink_to_fit();
    if (conn->request_text.capacity() > kPooledBufferBytes) conn->request_text = std::string();
    conn->parser.reset();  // it points at the finished stream's chunk list
    if (conn->frame_space_bytes > kPooledBufferBytes) {
      conn->frame_space.reset();
      conn->frame_space_bytes = 0;
    }
    LoopPool& pool = pool_of(conn->loop);
    std::lock_guard lock(pool.mutex);
    LoopPool::Idle* list = pool.idle_to(conn->origin);
    if (!list) list = &pool.idle.emplace_back(conn->origin, LoopPool::Idle()).second;
    if (list->size() < options.pool_per_origin) list->push_back(std::move(conn));
  }

  size_t pooled() const {
    std::shared_lock lock(pools_mutex);
    size_t count = 0;
    for (const auto& [loop, pool] : pools) {
      std::lock_guard pool_lock(pool->mutex);
      for (const auto& [key, list] : pool->idle) count += list.size();
    }
    return count;
  }
};

namespace {

Task<std::optional<HttpFailure>> establish(Conn& c, HttpClient::Shared& shared,
                                           std::optional<Clock::time_point> deadline) {
  const client_url::Origin& origin = c.origin;
  auto limit = earliest(Clock::now() + shared.options.connect_timeout, deadline);
  if (origin.tls) {
    c.secure = std::make_unique<beast::ssl_stream<tcp::socket>>(c.executor, shared.tls);
  } else {
    c.plain = std::make_unique<tcp::socket>(c.executor);
  }
  c.limit->socket = &c.socket();
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::vector<tcp::endpoint> endpoints;
  error_code parse_ec;
  auto address = asio::ip::make_address(origin.host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, origin.port);
  } else {
    tcp::resolver resolver(c.executor);
    auto results = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), token);
    if (ec) {
      co_return failure(HttpFailureKind::connect,
                        "Could not find " + origin.host + ": " + ec.message() + ".");
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // The addresses in turn until one connects. Each socket is opened and marked close-on-exec
  // here, before Asio connects it: Asio would open it without the mark.
  for (const tcp::endpoint& endpoint : endpoints) {
    auto& socket = c.socket();
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    platform::set_close_on_exec(socket.native_handle());
    c.guard(limit);
    co_await socket.async_connect(endpoint, token);
    c.unguard(ec);
    if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  if (!ec) {
    error_code ignored;  // streamed events must not wait behind Nagle's algorithm
    c.socket().set_option(tcp::no_delay(true), ignored);
    c.socket().non_blocking(true, ignored);  // a request is written at once where the socket takes it
    if (!origin.tls) platform::report_held_bytes(c.socket().native_handle());  // see drain_aware
  }
  if (ec == asio::error::connection_refused) {
    co_return failure(HttpFailureKind::refused, "Connection refused by " + origin.authority() + ".");
  }
  if (ec == beast::error::timeout) {
    co_return failure(HttpFailureKind::connect,
                      "Could not connect to " + origin.authority() + " in time.");
  }
  if (ec) {
    co_return failure(HttpFailureKind::connect,
                      "Could not connect to " + origin.authority() + ": " + ec.message() + ".");
  }
  if (!origin.tls) co_return std::nullopt;

  SSL* native = c.secure->native_handle();
  if (parse_ec) {  // a name: send it as SNI and check the certificate against it
    SSL_set_tlsext_host_name(native, origin.host.c_str());
    SSL_set1_host(native, origin.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), origin.host.c_str());
  }
  c.guard(limit);
  co_await c.secure->async_handshake(ssl::stream_base::client, token);
  c.unguard(ec);
  if (ec) {
    long verify = SSL_get_verify_result(native);
    std::string reason = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
    co_return failure(HttpFailureKind::tls,
                      "Secure connection to " + origin.authority() + " failed: " + reason + ".");
  }
  co_return std::nullopt;
}

HttpFailure read_failure(const Conn& c, const error_code& ec) {
  if (ec == beast::error::timeout) {
    return failure(HttpFailureKind::timeout, c.origin.authority() + " did not answer in time.");
  }
  return failure(HttpFailureKind::broken,
                 "The connection to " + c.origin.authority() + " failed: " + ec.message() + ".");
}

// One read into the read buffer, as large as its room, so bulk data comes in few large reads.
// A buffer without room fails with `buffer_overflow`: one element of the answer overfills it.
Task<error_code> read_more(Conn& c, HttpClient::Shared& shared, std::optional<Clock::time_point> deadline) {
  const size_t room = c.buffer.max_size() - c.buffer.size();
  if (room == 0) co_return http::error::buffer_overflow;
  const auto space = c.buffer.prepare(room);
  error_code ec;
  c.guard(earliest(Clock::now() + shared.options.read_timeout, deadline));
  // A plain socket's read is deferred, so it is awaited in this frame without one of its own;
  // Beast's TLS stream takes only an awaitable.
  auto [read_ec, read] = c.secure ? co_await c.secure->async_read_some(space, asio::as_tuple(asio::use_awaitable))
                                  : co_await c.plain->async_read_some(drain_aware(space), asio::as_tuple(asio::deferred));
  ec = read_ec;
  c.unguard(ec);
  c.buffer.commit(read);
  co_return ec;
}

// Sends the request and reads the answer's head into the connection's parser. Interim 1xx
// answers (a 100 to an "expect" the caller sent, say) are skipped: the head is the final
// answer's. A 101 is final.
Task<std::optional<HttpFailure>> exchange_head(Conn& c, HttpClient::Shared& shared, ClientRequest& request,
                                               std::string_view path) {
  const std::string& body = request_payload(request);
  const bool sized = !body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  request_head(request.method, path, c.host_header, request.headers,
               sized ? std::optional<size_t>(body.size()) : std::nullopt, c.request_text);

  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::array<asio::const_buffer, 2> out{asio::buffer(c.request_text), asio::buffer(body)};
  if (c.plain) {
    auto rest = write_now(*c.plain, out, ec);
    if (!ec && beast::buffer_bytes(rest) > 0) {
      c.guard(earliest(Clock::now() + shared.options.read_timeout, request.deadline));
      co_await asio::async_write(*c.plain, rest, token);
      c.unguard(ec);
    }
  } else {
    c.guard(earliest(Clock::now() + shared.options.read_timeout, request.deadline));
    co_await asio::async_write(*c.secure, out, token);
    c.unguard(ec);
  }
  if (ec) co_return read_failure(c, ec);

  while (true) {
    Parser& parser = c.parser.emplace();
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // One limit for the whole head. What the read buffer holds is parsed first; a read takes the
    // room the buffer has (at least 512 bytes), so a head grows it no more than it needs.
    const Clock::time_point head_limit = earliest(Clock::now() + shared.options.read_timeout, request.deadline);
    for (;;) {
      if (c.buffer.size() > 0) {
        error_code parse_ec;
        c.buffer.consume(parser.put(c.buffer.data(), parse_ec));
        if (parser.is_header_done()) break;
        if (parse_ec != http::error::need_more) co_return read_failure(c, parse_ec);
      }
      const size_t room = std::min(std::max<size_t>(512, c.buffer.capacity() - c.buffer.size()),
                                   c.buffer.max_size() - c.buffer.size());
      if (room == 0) co_return read_failure(c, http::error::buffer_overflow);
      c.guard(head_limit);
      const auto space = c.buffer.prepare(room);
      auto [read_ec, read] = c.secure ? co_await c.secure->async_read_some(space, asio::as_tuple(asio::use_awaitable))
                                      : co_await c.plain->async_read_some(drain_aware(space), asio::as_tuple(asio::deferred));
      ec = read_ec;
      c.unguard(ec);
      c.buffer.commit(read);
      if (ec == asio::error::eof) {
        // Cut short: a head never begun is the stream's end, one begun a partial message.
        error_code end_ec = http::error::end_of_stream;
        if (parser.got_some()) parser.put_eof(end_ec);
        co_return read_failure(c, end_ec ? end_ec : error_code(http::error::partial_message));
      }
      if (ec) co_return read_failure(c, ec);
    }
    const int status = parser.status();
    if (status < 100 || status > 199 || status == 101) co_return std::nullopt;
  }
}

// The next piece of the body, copied into the connection's frame space: what has arrived, at most
// `frame_bytes`; empty at the end. A stream's chunked body is lent by `lend_chunks` instead.
Task<HttpOutcome<std::string_view>> read_frame(Conn& c, HttpClient::Shared& shared, Parser& parser,
                                               std::optional<Clock::time_point> deadline) {
  if (parser.is_done()) co_return std::string_view();
  // A frame, and the read buffer's room for it, are no larger than the rest of a declared body:
  // a small answer takes no frame-sized memory.
  size_t capacity = shared.options.frame_bytes;
  if (auto remaining = parser.content_length_remaining(); remaining && *remaining > 0 && *remaining < capacity) {
    capacity = static_cast<size_t>(*remaining);
  }
  if (c.frame_space_bytes < capacity) {
    c.frame_space = std::make_unique_for_overwrite<char[]>(capacity);
    c.frame_space_bytes = capacity;
  }
  char* frame = c.frame_space.get();
  // Room for a whole frame in the read buffer, so a bulk body arrives in frame-sized reads rather
  // than in reads the size of the head that grew the buffer.
  if (c.buffer.capacity() < capacity) c.buffer.reserve(std::min(capacity, kReadBufferLimit));
  size_t filled = 0;
  error_code ec;
  // Wait for the first bytes, then take only what is already here, so streamed events pass on
  // as they come while bulk data fills large frames. What the read buffer holds is parsed first,
  // without a trip through the loop; bytes left over may be framing alone (part of a chunk's
  // closing line), which must not hold the frame back until the next chunk arrives.
  while (!parser.is_done() && filled < capacity) {
    parser.body().data = frame + filled;
    parser.body().size = capacity - filled;
    if (c.buffer.size() > 0) {
      error_code parse_ec;
      const size_t used = parser.put(c.buffer.data(), parse_ec);
      c.buffer.consume(used);
      filled = capacity - parser.body().size;
      if (!parse_ec || parse_ec == http::error::need_buffer) {
        if (used > 0) continue;
      } else if (parse_ec != http::error::need_more) {
        co_return read_failure(c, parse_ec);
      }
    }
    if (filled > 0) {
      error_code ignored;
      if (c.socket().available(ignored) == 0) break;
    }
    // Parsed at the top of the loop.
    ec = co_await read_more(c, shared, deadline);
    if (ec == asio::error::eof) {
      // The connection's end is the answer's end only for an answer that declared no length.
      error_code end_ec;
      parser.put_eof(end_ec);
      if (end_ec) co_return read_failure(c, end_ec);
      filled = capacity - parser.body().size;
      break;
    }
    if (ec) co_return read_failure(c, ec);
  }
  co_return std::string_view(frame, filled);  // empty: only the body's closing framing was left
}

// The frame `read_frame` gives without a read, or nothing: the end once the body is read, or the
// whole rest of a declared length when the read buffer holds it and it fits a frame.
std::optional<HttpOutcome<std::string_view>> frame_at_once(Conn& c, HttpClient::Shared& shared, Parser& parser) {
  if (parser.is_done()) return std::string_view();
  const auto remaining = parser.content_length_remaining();
  if (!remaining || *remaining == 0 || *remaining > shared.options.frame_bytes || c.buffer.size() < *remaining) {
    return std::nullopt;
  }
  const size_t capacity = static_cast<size_t>(*remaining);
  if (c.frame_space_bytes < capacity) {
    c.frame_space = std::make_unique_for_overwrite<char[]>(capacity);
    c.frame_space_bytes = capacity;
  }
  char* frame = c.frame_space.get();
  size_t filled = 0;
  while (!parser.is_done() && filled < capacity) {
    parser.body().data = frame + filled;
    parser.body().size = capacity - filled;
    error_code parse_ec;
    const size_t used = parser.put(c.buffer.data(), parse_ec);
    c.buffer.consume(used);
    filled = capacity - parser.body().size;
    if (parse_ec && parse_ec != http::error::need_buffer && parse_ec != http::error::need_more) {
      return read_failure(c, parse_ec);
    }
    if (used == 0) break;
  }
  if (filled == 0) return std::nullopt;  // nothing taken: `read_frame` carries on from here
  return std::string_view(frame, filled);
}

// The next frame of a chunked body, lent straight from the read buffer: the data of the chunks
// the buffer holds, their framing left out. The bytes stay in the buffer until the next call, so
// a read happens only when the buffer holds no chunk data; one read brings as much as the buffer
// has room for. No pieces at the body's end.
// What of that the read buffer gives as it is: its chunk data, or the body's end; nothing when a
// read must come first (framing alone has then left the buffer).
std::optional<HttpOutcome<BodyFrame>> chunks_at_once(Conn& c, Parser& parser, ChunkPieces& chunks) {
  c.buffer.consume(chunks.passed);
  chunks.passed = 0;
  chunks.pieces.clear();
  while (!parser.is_done() && chunks.passed < c.buffer.size()) {
    const auto held = c.buffer.data();
    error_code parse_ec;
    const size_t used = parser.put(
        asio::buffer(static_cast<const char*>(held.data()) + chunks.passed, held.size() - chunks.passed), parse_ec);
    chunks.passed += used;
    if (parse_ec == http::error::need_more) break;
    if (parse_ec) return read_failure(c, parse_ec);
    if (used == 0) break;
  }
  if (!chunks.pieces.empty()) return BodyFrame(chunks.pieces);
  c.buffer.consume(chunks.passed);  // framing alone: nothing of it is lent
  chunks.passed = 0;
  if (parser.is_done()) return BodyFrame();
  return std::nullopt;
}

Task<HttpOutcome<BodyFrame>> lend_chunks(Conn& c, HttpClient::Shared& shared, Parser& parser,
                                         ChunkPieces& chunks, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto frame = chunks_at_once(c, parser, chunks)) co_return std::move(*frame);
    const error_code ec = co_await read_more(c, shared, deadline);
    if (ec == asio::error::eof) {
      error_code end_ec;
      parser.put_eof(end_ec);  // a chunked body cut short
      co_return read_failure(c, end_ec ? end_ec : http::error::partial_message);
    }
    if (ec) co_return read_failure(c, ec);
  }
}

Task<HttpOutcome<ClientResponse>> collect(Conn& c, HttpClient::Shared& shared, Parser& parser,
                                          const ClientRequest& request) {
  ClientResponse response;
  response.status = parser.status();
  response.headers = std::move(parser.headers());
  auto too_large = [&] {
    return failure(HttpFailureKind::too_large, "The answer from " + c.origin.authority() +
                                                   " was larger than " +
                                                   std::to_string(request.body_limit) + " bytes.");
  };
  // An answer that carries no body (an interim or upgrade status, 204, 304) may still declare a
  // length; only a body that follows can be too large.
  if (auto length = parser.content_length(); length && *length > request.body_limit && !parser.is_done()) {
    co_return too_large();
  }
  for (;;) {
    auto frame = co_await read_frame(c, shared, parser, request.deadline);
    if (!frame.ok()) co_return frame.failure();
    if (frame->empty()) break;
    if (response.body.size() + frame->size() > request.body_limit) co_return too_large();
    response.body += *frame;
  }
  co_return response;
}

}  // namespace

// ---- ResponseStream ----

struct ResponseStream::State {
  std::shared_ptr<HttpClient::Shared> shared;
  std::unique_ptr<Conn> conn;  // its parser reads this answer
  std::optional<Clock::time_point> deadline;
  int status = 0;
  HttpHeaders headers;
  std::optional<HttpFailure> failure;
  bool over = false;
  std::string_view piece;  // the frame lent last, in the connection's frame space
  std::optional<ChunkPieces> chunks;  // a chunked body: its frames are lent from the read buffer
};

ResponseStream::~ResponseStream() = default;
int ResponseStream::status() const { return state_->status; }
const HttpHeaders& ResponseStream::headers() const { return state_->headers; }
const std::optional<HttpFailure>& ResponseStream::failure() const { return state_->failure; }

size_t ResponseStream::buffered_capacity() const {
  if (!state_->conn) return 0;
  return state_->conn->buffer.capacity() + state_->conn->frame_space_bytes;
}

bool ResponseStream::ended() const {
  const State& s = *state_;
  return s.over || (s.conn && !s.failure && s.conn->parser->is_done());
}

namespace {

// A stream with its state beside it.
class OpenedStream final : public ResponseStream {
 public:
  OpenedStream() : ResponseStream(state) {}
  State state;
};

// A frame of the connection's frame space, lent as the stream's one piece.
HttpOutcome<BodyFrame> lend_piece(ResponseStream::State& s, HttpOutcome<std::string_view> read) {
  if (!read.ok()) return read.failure();
  s.piece = *read;
  return s.piece.empty() ? BodyFrame() : BodyFrame(&s.piece, 1);
}

// What the stream gives for a frame: a failure ends it, and the end gives the connection back
// to the pool when it may carry further exchanges.
Result<BodyFrame> settle(ResponseStream::State& s, HttpOutcome<BodyFrame> frame) {
  if (!frame.ok()) {
    s.failure = frame.failure();
    s.conn.reset();
    return Error{s.failure->message};
  }
  if (frame->empty()) {
    s.over = true;
    if (s.conn->parser->keep_alive()) s.shared->give_back(std::move(s.conn));
    s.conn.reset();
  }
  return *frame;
}

}  // namespace

Task<Result<BodyFrame>> ResponseStream::next() {
  State& s = *state_;
  if (s.over || !s.conn) co_return BodyFrame();
  if (s.failure) co_return Error{s.failure->message};
  if (s.chunks) {
    HttpOutcome<BodyFrame> frame = co_await lend_chunks(*s.conn, *s.shared, *s.conn->parser, *s.chunks, s.deadline);
    co_return settle(s, std::move(frame));
  }
  HttpOutcome<std::string_view> read = co_await read_frame(*s.conn, *s.shared, *s.conn->parser, s.deadline);
  co_return settle(s, lend_piece(s, std::move(read)));
}

std::optional<Result<BodyFrame>> ResponseStream::next_at_once() {
  State& s = *state_;
  if (s.over || !s.conn) return BodyFrame();
  if (s.failure) return Error{s.failure->message};
  if (s.chunks) {
    auto frame = chunks_at_once(*s.conn, *s.conn->parser, *s.chunks);
    if (!frame) return std::nullopt;
    return settle(s, std::move(*frame));
  }
  auto read = frame_at_once(*s.conn, *s.shared, *s.conn->parser);
  if (!read) return std::nullopt;
  return settle(s, lend_piece(s, std::move(*read)));
}

// ---- HttpConnection ----

struct HttpConnection::State {
  std::shared_ptr<HttpClient::Shared> shared;
  std::unique_ptr<Conn> conn;
  bool closed = false;
};

HttpConnection::HttpConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpConnection::~HttpConnection() = default;

Task<HttpOutcome<ClientResponse>> HttpConnection::send(ClientRequest request) {
  State& s = *state_;
  auto target = client_url::parse_url(request.url);
  if (!target || target->origin != client_url::OriginView(s.conn->origin)) {
    co_return failure(HttpFailureKind::invalid_request, "The address is not this connection's.");
  }
  if (s.closed) {
    co_return failure(HttpFailureKind::broken,
                      "The connection to " + s.conn->origin.authority() + " was closed.");
  }
  if (auto failed = co_await exchange_head(*s.conn, *s.shared, request, target->path())) {
    s.closed = true;
    co_return *failed;
  }
  auto response = co_await collect(*s.conn, *s.shared, *s.conn->parser, request);
  if (!response.ok() || !s.conn->parser->keep_alive()) s.closed = true;
  co_return response;
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

namespace {

// The system's trust store (OpenSSL's default paths), read for each value of SSL_CERT_FILE and
// SSL_CERT_DIR and shared by the clients made under it for an hour, after which the next client
// reads it again (the system's authorities may have been updated): reading it takes tens of
// milliseconds and about a mebibyte, and many clients are made for one call each. A new
// reference, or null when no store could be made.
X509_STORE* trust_store_reference() {
  constexpr auto kStoreKept = std::chrono::hours(1);
  static std::mutex mutex;
  static std::string kept_for;
  static X509_STORE* kept = nullptr;
  static Clock::time_point read_at{};
  std::string key = platform::process_env("SSL_CERT_FILE").value_or("");
  key += '\0';
  key += platform::process_env("SSL_CERT_DIR").value_or("");
  std::lock_guard lock(mutex);
  const Clock::time_point now = Clock::now();
  if (!kept || kept_for != key || now - read_at >= kStoreKept) {
    X509_STORE* made = X509_STORE_new();
    if (!made) return nullptr;
    if (X509_STORE_set_default_paths(made) != 1) {
      X509_STORE_free(made);
      return nullptr;
    }
    if (kept) X509_STORE_free(kept);  // clients made under it hold their own references
    kept = made;
    kept_for = std::move(key);
    read_at = now;
  }
  X509_STORE_up_ref(kept);
  return kept;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  X509_STORE* trust = trust_store_reference();
  if (!trust) return Error{"HTTP client unavailable."};
  SSL_CTX_set_cert_store(shared->tls.native_handle(), trust);  // takes the reference
  error_code ec;
  shared->tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{"HTTP client unavailable."};
  SSL_CTX_set_min_proto_version(shared->tls.native_handle(), TLS1_2_VERSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

size_t HttpClient::pooled_connections() const { return shared_->pooled(); }

void OpenAbandon::pull() {
  pulled_ = true;
  if (cancel_) cancel_();
}

Task<HttpOutcome<std::unique_ptr<ResponseStream>>> HttpClient::open(ClientRequest request) {
  auto target = client_url::parse_url(request.url);
  if (!target) co_return failure(HttpFailureKind::invalid_request, "The address is not valid.");
  OpenAbandon* const abandon = std::exchange(request.abandon, nullptr);
  auto abandoned = [] { return failure(HttpFailureKind::broken, "The exchange was given up."); };
  if (abandon && abandon->pulled()) co_return abandoned();
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<OpenedStream>();
  ResponseStream::State& s = stream->state;
  s.shared = shared_;
  s.deadline = request.deadline;
  s.conn = shared_->take(loop_key(executor), target->origin);
  bool fresh = !s.conn;
  if (fresh) s.conn = std::make_unique<Conn>(executor, target->origin);
  // While the open waits on its connection, pulling the abandon cancels that wait.
  struct Listening {
    OpenAbandon* abandon;
    ~Listening() {
      if (abandon) abandon->cancel_ = nullptr;
    }
  } listening{abandon};
  if (abandon) {
    abandon->cancel_ = [conn = s.conn.get()] {
      error_code ignored;
      conn->socket().cancel(ignored);
    };
  }
  std::optional<HttpFailure> failed;
  if (fresh) failed = co_await establish(*s.conn, *s.shared, request.deadline);
  if (!failed && abandon && abandon->pulled()) co_return abandoned();
  if (!failed) failed = co_await exchange_head(*s.conn, *s.shared, request, target->path());
  if (abandon && abandon->pulled()) co_return abandoned();
  if (failed) co_return *failed;
  Parser& parser = *s.conn->parser;
  if (parser.chunked()) {
    s.chunks.emplace();
    parser.lend_chunks_to(*s.chunks);
  }
  s.status = parser.status();
  s.headers = std::move(parser.headers());
  co_return std::unique_ptr<ResponseStream>(std::move(stream));
}

Task<HttpOutcome<ClientResponse>> HttpClient::send(ClientRequest request) {
  auto target = client_url::parse_url(request.url);
  if (!target) co_return failure(HttpFailureKind::invalid_request, "The address is not valid.");
  auto executor = co_await asio::this_coro::executor;
  auto conn = shared_->take(loop_key(executor), target->origin);
  bool fresh = !conn;
  if (fresh) conn = std::make_unique<Conn>(executor, target->origin);
  if (fresh) {
    if (auto failed = co_await establish(*conn, *shared_, request.deadline)) co_return *failed;
  }
  if (auto failed = co_await exchange_head(*conn, *shared_, request, target->path())) {
    co_return *failed;
  }
  auto response = co_await collect(*conn, *shared_, *conn->parser, request);
  if (response.ok() && conn->parser->keep_alive()) shared_->give_back(std::move(conn));
  co_return response;
}

Task<HttpOutcome<std::unique_ptr<HttpConnection>>> HttpClient::connect(const std::string& url) {
  auto target = client_url::parse_url(url);
  if (!target) co_return failure(HttpFailureKind::invalid_request, "The address is not valid.");
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_unique<HttpConnection::State>();
  state->shared = shared_;
  state->conn = std::make_unique<Conn>(executor, target->origin);
  if (auto failed = co_await establish(*state->conn, *shared_, std::nullopt)) co_return *failed;
  co_return std::make_unique<HttpConnection>(std::move(state));
}

}  // namespace lanternwick
