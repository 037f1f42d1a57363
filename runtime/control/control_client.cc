#include "runtime/control/control_client.h"

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/json/json_reader.h"
#include "runtime/control/control_file.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/reply.h"
#include "async/http/request_helpers.h"
#include "platform/close_on_exec.h"
#include "platform/files.h"
#include "platform/socket_state.h"

namespace lanternwick {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A Connection header that lists "close" (any case) among its comma-separated tokens.
bool announces_close(std::string_view value) {
  if (!header_text(value)) return false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.size() == 5) {
      std::string lower(token);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "close") return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

struct Failure {
  std::string text;
  bool broken = false;  // the connection broke or was closed under the exchange
};

// Connects `stream` to the owner's port on 127.0.0.1. The socket is opened and marked
// close-on-exec here, before Asio connects it: Asio would open it without the mark.
asio::awaitable<error_code> connect_to_owner(beast::tcp_stream& stream, uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  error_code ec;
  stream.socket().open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  platform::set_close_on_exec(stream.socket().native_handle());
  auto [connect_ec] = co_await stream.async_connect(endpoint, kTuple);
  co_return connect_ec;
}

// Reads an answer's body under `limit`; the head was read already.
asio::awaitable<std::optional<Failure>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                  http::response_parser<http::string_body>& parser,
                                                  size_t limit) {
  if (parser.content_length() && *parser.content_length() > limit) {
    co_return Failure{client_message::kResponseTooLarge};
  }
  parser.body_limit(limit);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec == beast::error::timeout) co_return Failure{client_message::kTimedOut};
  if (ec == http::error::body_limit) co_return Failure{client_message::kResponseTooLarge};
  if (ec) co_return Failure{client_message::kInterrupted, true};
  co_return std::nullopt;
}

struct ProvedConnection {
  std::optional<std::string> owner_version;
};

asio::awaitable<std::variant<ProvedConnection, Failure>> prove_control_owner(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, const Descriptor& descriptor, const std::string& host,
    const ControlClientLimits& limits) {
  auto challenge = new_control_challenge();
  if (!challenge.ok()) co_return Failure{client_message::kRequestUnavailable};
  http::request<http::empty_body> hello{http::verb::get, "/v1/hello", 11};
  hello.set(http::field::host, host);
  hello.set("x-lanternwick-challenge", *challenge);
  auto [write_ec, written] = co_await http::async_write(stream, hello, kTuple);
  if (write_ec == beast::error::timeout) co_return Failure{client_message::kTimedOut};
  if (write_ec) co_return Failure{client_message::kIdentity, true};
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [head_ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (head_ec == beast::error::timeout) co_return Failure{client_message::kTimedOut};
  if (head_ec) co_return Failure{client_message::kIdentity, true};
  const auto& head = parser.get();
  if (head.result_int() < 200 || head.result_int() > 299) co_return Failure{client_message::kAuthRefused};
  ProvedConnection proved;
  if (auto it = head.find("x-lanternwick-version"); it != head.end()) {
    std::string_view v(it->value());
    if (v.size() <= 32 && header_text(v)) proved.owner_version = std::string(v);
  }
  // Every Connection field counts: one that lists "close" among others announces the close.
  const auto [first, last] = head.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    if (announces_close(std::string_view(it->value()))) co_return Failure{client_message::kClosed, true};
  }
  if (auto failure = co_await read_body(stream, buffer, parser, limits.hello_body)) co_return *failure;
  auto body = json::read_strict(parser.get().body());
  if (!body.ok() || !body->is_object() || body->members().size() != 1 ||
      body->members()[0].key != "proof" || !body->members()[0].value.is_string()) {
    co_return Failure{client_message::kInvalidIdentity};
  }
  const std::string expected = control_proof(descriptor.token, *challenge);
  if (!secret_equals(body->members()[0].value.as_string(), expected)) {
    co_return Failure{client_message::kAuthRefused};
  }
  co_return proved;
}

ControlOutcome failed(std::string text, std::string code = {}) {
  ControlOutcome out;
  out.kind = ControlOutcome::Kind::failed;
  out.failure = std::move(text);
  out.code = std::move(code);
  return out;
}

// One exchange with the owner. `deadline_at`, when unset, is set `deadline` after the connect;
// everything after the connect must end by it. `again` is set when the operation surely did not
// run and a new try may find room: the owner answered 429, or the connection broke or was closed
// before any byte of the request left.
asio::awaitable<ControlOutcome> send_once(const std::string& data_dir, const std::string& operation_json,
                                          std::chrono::milliseconds deadline,
                                          std::optional<std::chrono::steady_clock::time_point>& deadline_at,
                                          const ControlClientLimits& limits,
                                          const std::optional<std::string>& marker, bool& again) {
  OwnerLookup owner = find_control_owner(data_dir);
  if (owner.kind == OwnerLookup::Kind::no_owner) co_return ControlOutcome{};
  if (owner.kind == OwnerLookup::Kind::failed) co_return failed(owner.failure);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limits.connect);
  const error_code connect_ec = co_await connect_to_owner(stream, owner.port);
  if (connect_ec == asio::error::connection_refused) co_return ControlOutcome{};
  if (connect_ec) co_return failed(client_message::kConnect);
  if (!deadline_at) deadline_at = std::chrono::steady_clock::now() + deadline;
  stream.expires_at(*deadline_at);
  // Any failure once the deadline has passed is the deadline's: the stream was cut by it.
  auto failed_by = [&](std::string text) {
    if (std::chrono::steady_clock::now() >= *deadline_at) return failed(client_message::kTimedOut);
    return failed(std::move(text));
  };

  // The Host of both requests names the port in decimal, however the descriptor wrote it.
  const std::string host = control_address(owner.port);
  beast::flat_buffer buffer;
  auto proved = co_await prove_control_owner(stream, buffer, owner.descriptor, host, limits);
  if (auto* failure = std::get_if<Failure>(&proved)) {
    // A hello cut off (a full owner makes room so, and a stopping one) carried nothing of the
    // operation.
    again = failure->broken;
    co_return failed_by(failure->text);
  }
  const auto owner_version = std::get<ProvedConnection>(proved).owner_version;

  if (operation_json.size() > limits.request_body) co_return failed(client_message::kRequestTooLarge);
  http::request<http::string_body> request{http::verb::post, "/v1/control", 11};
  request.set(http::field::host, host);
  request.set(http::field::authorization, "Bearer " + owner.descriptor.token);
  request.set(http::field::content_type, "application/json");
  if (marker) request.set(*marker, "1");
  request.body() = operation_json;
  request.prepare_payload();
  // A listener that closed the proved connection (at its stop, or to make room) ran nothing; a
  // close noticed only after the request went out leaves the outcome unknown.
  if (platform::peer_closed(stream.socket().native_handle())) {
    again = true;
    co_return failed(client_message::kClosed);
  }
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec) co_return failed_by(client_message::kNotCompleted);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [head_ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (head_ec) co_return failed_by(client_message::kNotCompleted);
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    if (status == 400) {
      Error mismatch = version_mismatch_message(owner_version);
      co_return failed(std::move(mismatch.message), std::move(mismatch.code));
    }
    if (status == 401 || status == 403) co_return failed(client_message::kAuthRefused);
    if (status == 429) {
      again = true;
      co_return failed(client_message::kBusy);
    }
    co_return failed(client_message::kRefused);
  }
  if (auto failure = co_await read_body(stream, buffer, parser, limits.answer_body)) {
    co_return failed_by(failure->text);
  }
  auto reply = read_reply(parser.get().body());
  if (!reply.ok()) co_return failed(client_message::kInvalidResponse);
  if (!reply->ok) co_return failed(std::move(reply->message));
  ControlOutcome out;
  out.kind = ControlOutcome::Kind::answered;
  out.value = std::move(reply->value);
  co_return out;
}

}  // namespace

asio::awaitable<ControlOutcome> send_to_owner(std::string data_dir, std::string operation_json,
                                              std::chrono::milliseconds deadline, ControlClientLimits limits,
                                              std::optional<std::string> marker) {
  // A try that surely ran nothing (a 429, or a connection lost before the request left) is made
  // again after a short pause, each pause twice the one before, all within the deadline, which
  // starts at the first connect.
  std::optional<std::chrono::steady_clock::time_point> deadline_at;
  std::chrono::milliseconds pause = limits.first_pause;
  for (int retry = 0;; ++retry) {
    bool again = false;
    ControlOutcome outcome = co_await send_once(data_dir, operation_json, deadline, deadline_at, limits, marker, again);
    if (!again || retry >= limits.retries) co_return outcome;
    if (std::chrono::steady_clock::now() + pause >= *deadline_at) co_return outcome;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(kTuple);
    pause *= 2;
  }
}

asio::awaitable<OwnerProbe> probe_owner(std::string data_dir, std::chrono::milliseconds deadline) {
  using Kind = OwnerProbe::Kind;
  OwnerLookup owner = find_control_owner(data_dir);
  if (owner.kind == OwnerLookup::Kind::failed) co_return OwnerProbe{Kind::descriptor_unusable, std::nullopt};
  if (owner.kind == OwnerLookup::Kind::no_owner) {
    // The lookup says "no owner" for a missing file and for a stale one whose process is gone.
    const bool exists = platform::link_status((std::filesystem::path(data_dir) / kControlFileName).string()).ok();
    co_return OwnerProbe{exists ? Kind::process_gone : Kind::no_descriptor, std::nullopt};
  }
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(deadline);
  const error_code connect_ec = co_await connect_to_owner(stream, owner.port);
  if (connect_ec == asio::error::connection_refused) co_return OwnerProbe{Kind::refused, std::nullopt};
  if (connect_ec) co_return OwnerProbe{Kind::no_answer, std::nullopt};
  beast::flat_buffer buffer;
  const ControlClientLimits limits;
  auto proved = co_await prove_control_owner(stream, buffer, owner.descriptor, control_address(owner.port), limits);
  if (std::holds_alternative<Failure>(proved)) co_return OwnerProbe{Kind::no_answer, std::nullopt};
  // The stream closes as it leaves scope: the owner sees the connection end at once.
  co_return OwnerProbe{Kind::answers, std::get<ProvedConnection>(proved).owner_version};
}

}  // namespace lanternwick
