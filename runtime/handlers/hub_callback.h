// The loopback wait of a Kestrelmoor Hub browser sign-in: the listener the sign-in bound takes one
// connection at a time, reads one request from it, judges whether it is the browser coming back
// with the answer, writes a small page and closes it. A request that is not the answer gets a page
// of its own and the wait goes on; the awaited answer ends the wait with the authorization code or
// with the message for the person.
// Loops: `await_sign_in_callback` runs in the sign-in's task, on that task's loop; the sign-in may
// drop it between any two steps (the connection in hand is then dropped without an answer). The
// pure helpers may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "core/hub/hub_connection.h"
#include "async/async_runtime.h"

namespace lanternwick {

// The message every failed or foreign answer ends a sign-in with.
inline constexpr std::string_view kHubConnectRetry = hub_message::kTryAgain;

// The form-decoded value of the first pair of `query` (the text after "?", none when the address
// has no query) whose form-decoded name equals `name`; nothing when no pair has it.
std::optional<std::string> query_param(std::optional<std::string_view> query, std::string_view name);

// A sign-in the service refused: the error for the person, whose word is the outcome
// ("restore_required", "join_requested", "denied" or "failed"), and the page text for the browser.
struct RefusedSignIn {
  Error error;
  std::string_view page;
};
RefusedSignIn map_sign_in_error(std::string_view error, const std::optional<std::string>& description);

// What one connection's request decides.
struct CallbackVerdict {
  std::string_view status;  // "200 OK", "400 Bad Request" or "404 Not Found"
  std::string_view page;    // the page text
  // Empty: keep waiting. Otherwise the code, or the message (with its outcome word) to end with.
  std::optional<Result<std::string>> end;
};

// Judges the bytes one connection sent (`timed_out` when its read limit passed first) against the
// expected state and issuer (the base address without trailing slashes).
CallbackVerdict judge_callback_request(std::string_view bytes, bool timed_out, std::string_view expected_state,
                                       std::string_view expected_issuer);

// The whole HTTP answer that carries `page` with `status`.
std::string callback_answer(std::string_view status, std::string_view page);

// Waits on `listener` until a connection ends the wait: the code, or the message for the person
// (an accept failure gives `kHubConnectRetry`). `read_limit` bounds each connection's request;
// no limit of its own on the whole wait.
Task<Result<std::string>> await_sign_in_callback(boost::asio::ip::tcp::acceptor& listener, std::string expected_state,
                                                 std::string expected_issuer,
                                                 std::chrono::steady_clock::duration read_limit = std::chrono::seconds(5));

}  // namespace lanternwick
