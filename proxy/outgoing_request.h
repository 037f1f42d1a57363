// What the proxy sends upstream: the provider address of a chosen account, the allow-list of the
// agent's headers that travel with it, the beta and version headers, and the account's credential
// in place of the agent's (the answer's allow-list is `answer_headers_for_agent`,
// proxy/proxy_answers.h). The agent's own credentials, the proxy's capability headers, hop-by-hop headers and
// anything not listed stay behind.
//
//   auto outgoing = build_outgoing_request(bases, admitted, request.headers, chosen);
//   if (!outgoing.ok()) ...;  // a Codex sign-in without its account id
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/http/http_types.h"
#include "base/result.h"
#include "core/accounts/account_selection.h"

namespace lanternwick {

namespace proxy_message {
inline constexpr char kAccountIdentityMissing[] = "Account identity missing. Sign in again.";
}  // namespace proxy_message

inline constexpr char kOAuthBeta[] = "oauth-2025-04-20";
inline constexpr char kDefaultAnthropicVersion[] = "2023-06-01";  // sent when the agent names none

// The agent's headers that travel upstream with an account's credential (first value each).
inline constexpr std::string_view kForwardedAgentHeaders[] = {
    "content-type",       "accept",          "user-agent",          "x-app",
    "anthropic-version",  "anthropic-beta",  "openai-beta",         "x-stainless-lang",
    "x-stainless-package-version", "x-stainless-os", "x-stainless-arch", "x-stainless-runtime",
    "x-stainless-runtime-version", "x-stainless-retry-count", "x-stainless-timeout",
};

struct ProviderBases {
  std::string claude_base, openai_base, chatgpt_base;
};

struct OutgoingRequest {
  std::string url;
  HttpHeaders headers;
};

// Where a Codex request on a ChatGPT sign-in goes: the origin followed by
// "/backend-api/codex/responses".
std::string codex_sign_in_url(std::string_view chatgpt_base);

// The request for `chosen`, built from the agent's headers. Fails with the account-identity
// message when a Codex sign-in has no provider account id.
Result<OutgoingRequest> build_outgoing_request(const ProviderBases& bases, std::string_view provider,
                                               std::string_view operation, bool beta_query,
                                               const HttpHeaders& agent_headers, const AccountWithCredential& chosen);

// An "anthropic-beta" value without the OAuth feature, for a request on an API key: the other
// features trimmed and joined by commas, none when nothing is left. A value with bytes other than
// visible ASCII and tabs passes as it is.
std::optional<std::string> beta_without_oauth(std::string_view value);

// The agent's headers for a request that goes on its own sign-in: all but the hop-by-hop ones,
// the proxy's capability, host, origin, content-length and those Connection lists.
HttpHeaders passthrough_headers(const HttpHeaders& agent_headers);

}  // namespace lanternwick
