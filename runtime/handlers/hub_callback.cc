#include "runtime/handlers/hub_callback.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "core/hub/url_host.h"
#include "platform/close_on_exec.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotFound = "404 Not Found";

constexpr std::string_view kPageNotFound = "Not found.";
constexpr std::string_view kPageWrongState = "This link is not for this sign-in.";
constexpr std::string_view kPageForeignIssuer = "This answer did not come from Kestrelmoor Hub.";
constexpr std::string_view kPageNotConnected = "Lanternwick was not connected. You can close this tab.";
constexpr std::string_view kPageConnected = "Lanternwick is connected. You can close this tab.";

constexpr size_t kReadChunk = 1024;
constexpr size_t kRequestCap = 8192;
constexpr size_t kCodeCap = 512;

// The refusals the service names, by "error" and "error_description"; any other description of
// "access_denied" is a plain denial, any other error a failure.
struct KnownRefusal {
  std::string_view description;
  std::string_view word;
  std::string_view message;
  std::string_view page;
};
constexpr std::array kAccessDeniedRefusals = {
    KnownRefusal{"restore_required", "restore_required",
                 "You were a member of this organization. Ask an administrator to restore you, then connect again.",
                 "Ask an administrator to restore you. You can close this tab."},
    KnownRefusal{"join_requested", "join_requested",
                 "Your request to join the organization was sent. Connect again once an administrator accepts you.",
                 "Your request to join was sent. You can close this tab."},
};

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
               is_ascii_hex_digit(text[i + 2])) {
      unsigned value = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8_lossy(out);
}

// The path and query of "http://127.0.0.1" followed by a request target, read as a browser reads
// an address: tabs and line breaks dropped, backslashes as slashes, dot segments resolved. The
// target may still extend the authority ("127.0.0.1:80", "127.0.0.1@host"); an authority that is
// no valid host and port is no address.
struct CallbackAddress {
  std::string path;
  std::optional<std::string> query;
};

bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Userinfo, host and port; the host ends at the first colon outside brackets.
bool valid_authority(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  bool bracketed = false;
  size_t colon = 0;
  for (; colon < authority.size(); ++colon) {
    const char c = authority[colon];
    if (c == ':' && !bracketed) break;
    if (c == '[') bracketed = true;
    if (c == ']') bracketed = false;
  }
  if (!is_url_host(authority.substr(0, colon))) return false;
  return colon == authority.size() || valid_port(authority.substr(colon + 1));
}

bool is_dot_segment(std::string_view segment, int dots) {
  const std::string lower = ascii_lower(segment);
  if (dots == 1) return lower == "." || lower == "%2e";
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::optional<CallbackAddress> parse_callback_address(std::string_view target) {
  std::string address;
  for (char c : std::string("127.0.0.1") + std::string(target)) {
    if (c != '\t' && c != '\n' && c != '\r') address.push_back(c);
  }
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.pop_back();
  const std::string_view text = address;
  const size_t authority_end = std::min(text.find_first_of("/\\?#"), text.size());
  if (!valid_authority(text.substr(0, authority_end))) return std::nullopt;
  const std::string_view rest = text.substr(authority_end);
  const size_t fragment = std::min(rest.find('#'), rest.size());
  const size_t question = std::min(rest.find('?'), fragment);
  CallbackAddress out;
  if (question < fragment) out.query = std::string(rest.substr(question + 1, fragment - question - 1));
  std::string raw_path(rest.substr(0, question));
  for (char& c : raw_path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> segments;
  std::string_view path = raw_path;
  if (!path.empty()) path.remove_prefix(1);  // the slash that begins it
  if (!raw_path.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
      const bool last = slash == std::string_view::npos;
      if (is_dot_segment(segment, 2)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.push_back("");
      } else if (is_dot_segment(segment, 1)) {
        if (last) segments.push_back("");
      } else {
        segments.push_back(segment);
      }
      if (last) break;
      start = slash + 1;
    }
  }
  out.path = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.path += '/';
    out.path += segments[i];
  }
  return out;
}

// The target of a "GET " request line; empty for any other request.
std::string request_target(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string_view line = text;
  if (const size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (!line.starts_with("GET ")) return "";
  line.remove_prefix(4);
  return std::string(line.substr(0, line.find(' ')));
}

bool is_loopback_peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Reads one request until its head ends, its cap is reached, the peer stops or the limit passes.
// Nothing when the wait was dropped meanwhile.
Task<std::optional<std::pair<std::string, bool>>> read_request(tcp::socket& socket,
                                                              std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(limit);
  std::string buffer;
  buffer.reserve(kReadChunk);
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() >= kRequestCap) break;
    auto read = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (co_await cancelled()) co_return std::nullopt;
    if (read.index() == 1) co_return std::pair{std::move(buffer), true};
    const auto [ec, count] = std::get<0>(read);
    if (ec || count == 0) break;
    buffer.append(chunk.data(), count);
  }
  co_return std::pair{std::move(buffer), false};
}

}  // namespace

std::optional<std::string> query_param(std::optional<std::string_view> query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

RefusedSignIn map_sign_in_error(std::string_view error, const std::optional<std::string>& description) {
  if (error != "access_denied") return {Error{std::string(kHubConnectRetry), "failed"}, kPageNotConnected};
  for (const KnownRefusal& known : kAccessDeniedRefusals) {
    if (description == known.description) {
      return {Error{std::string(known.message), std::string(known.word)}, known.page};
    }
  }
  return {Error{"Kestrelmoor Hub was not connected: access was denied.", "denied"}, kPageNotConnected};
}

CallbackVerdict judge_callback_request(std::string_view bytes, bool timed_out, std::string_view expected_state,
                                       std::string_view expected_issuer) {
  const Error retry{std::string(kHubConnectRetry), "failed"};
  const auto address = timed_out ? std::nullopt : parse_callback_address(request_target(bytes));
  if (!address || address->path != "/callback") return {kNotFound, kPageNotFound, std::nullopt};
  const std::optional<std::string_view> query = address->query;
  if (query_param(query, "state") != expected_state) return {kBadRequest, kPageWrongState, std::nullopt};
  const auto issuer = query_param(query, "iss");
  if (!issuer || without_trailing_slashes(*issuer) != expected_issuer) {
    return {kBadRequest, kPageForeignIssuer, retry};
  }
  if (const auto error = query_param(query, "error")) {
    RefusedSignIn refused = map_sign_in_error(*error, query_param(query, "error_description"));
    return {kOk, refused.page, std::move(refused.error)};
  }
  auto code = query_param(query, "code");
  if (!code || code->empty() || code->size() > kCodeCap) return {kBadRequest, kPageNotConnected, retry};
  return {kOk, kPageConnected, std::move(*code)};
}

std::string callback_answer(std::string_view status, std::string_view page) {
  std::string body = "<!doctype html><meta charset=utf-8><title>Orvane Lanternwick</title><body style=\"";
  body += "font:16px system-ui;margin:3em\"><p>";
  body += page;
  body += "</p></body>";
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return answer + body;
}

Task<Result<std::string>> await_sign_in_callback(tcp::acceptor& listener, std::string expected_state,
                                                 std::string expected_issuer,
                                                 std::chrono::steady_clock::duration read_limit) {
  for (;;) {
    auto [accept_error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return Error{std::string(kHubConnectRetry), "failed"};
    platform::set_close_on_exec(socket.native_handle());  // Asio accepts without SOCK_CLOEXEC
    if (!is_loopback_peer(socket)) continue;
    auto request = co_await read_request(socket, read_limit);
    if (!request) co_return Error{std::string(kHubConnectRetry), "failed"};
    CallbackVerdict verdict =
        judge_callback_request(request->first, request->second, expected_state, expected_issuer);
    const std::string answer = callback_answer(verdict.status, verdict.page);
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    if (verdict.end) co_return std::move(*verdict.end);
  }
}

}  // namespace lanternwick
