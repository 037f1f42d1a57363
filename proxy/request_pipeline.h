// The request path of the proxy's two POST routes, from the route to the agent's answer:
// admission (host, origin, upgrade, credentials, route checks, restart, request slot), the group
// gate, the account choice, the body and intake, the protection of protected sessions, the
// outgoing request with the account's credential, the send with one failover on a rate limit (or
// a short wait for an announced retry on a pay-per-token key), and the streamed answer behind
// the answer tap. A request is never sent again after a connection failure, a time-out, a reset
// or a 5xx: only a 429 fails over.
// Loops: runs in the connection's task on its loop; the upstream exchange stays on that loop.
// The account choice reads what the loop keeps (proxy/choice_cache); a credential the loop does
// not keep, the rotation's fallback, events and the gate of a pay-per-token or switched-off group
// go through the blocking bridge.
// Thread-safety: each request works on its own values; the shared state is read-only or carries
// its own locks and atomics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/http/http_server.h"

namespace lanternwick {

struct ProxyState;

// The path values of a route; `account` is set on an account's own route. Views of the route's
// captures (`HttpRequest::params`), which outlive the request's handling.
struct ProxyRoute {
  std::string_view provider;
  std::string_view pool;
  std::string_view operation;
  std::optional<std::string_view> account;
};

namespace proxy_message {
inline constexpr char kIsolatedAccountUnavailable[] =
    "This isolated session's account cannot serve now: it is turned off, removed, or its sign-in expired. An "
    "isolated session never moves to another account. Start a new session.";
inline constexpr char kNoUsableAccount[] = "Select a usable account in this pool first.";
inline constexpr char kAgentsNeedApiKey[] =
    "This pool's selected account is a subscription sign-in, which its provider allows only in Claude Code or "
    "Codex. Select an API-key account in this pool for other agents.";
inline constexpr char kChatCompletionsNeedApiKey[] = "Chat Completions needs an OpenAI API-key account in this pool.";
inline constexpr char kConnectionFailed[] = "Provider connection failed. Request was not replayed.";
inline constexpr char kRedirectRefused[] = "Provider redirect refused.";
inline constexpr char kResponseInvalid[] = "Provider response invalid.";
inline constexpr char kStreamInterrupted[] = "Provider stream interrupted";
}  // namespace proxy_message

// Always produces an answer: a refusal, the provider's answer, or the token step's answer.
// `state` must outlive the request: the proxy's routes hold it, and every connection holds the
// server's routes.
Task<HttpResponse> handle_proxy_request(const ProxyState& state, HttpRequest& request, ProxyRoute route);

}  // namespace lanternwick
