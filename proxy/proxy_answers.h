// The proxy's own answers and the headers it passes back from a provider:
// - `proxy_error_answer`: the one JSON shape in which the proxy refuses a request, the status with
//   {"error":{"message":M,"type":"lanternwick_error"}}. Messages are the proxy's fixed sentences;
//   callers never put a credential, capability or token text into one.
// - `answer_headers_for_agent`: of a provider's answer, only "content-type", "cache-control",
//   "retry-after", "retry-after-ms", "request-id", "x-request-id", "x-should-retry" and the
//   "anthropic-ratelimit-*" and "x-ratelimit-*" headers, minus those its "connection" header
//   names; repeats kept in order. None when a kept header cannot go into an answer (a CR, LF or
//   NUL byte in its name or value, which would end or cut the answer's head), which the caller
//   answers with 502 "Provider response invalid.". Only those three bytes are looked for: the
//   headers come from the HTTP client, whose parser already refuses an answer with any other
//   control byte in a name or value, but the tab that a value may hold.
// - `usage_from_response_headers` and `retry_after_seconds`: the rate-limit evidence and the retry
//   delay of a provider's answer headers (core/limits/rate_limit_evidence).
//
//   co_return proxy_error_answer(403, proxy_message::kLocalClientsOnly);
//
//   auto headers = answer_headers_for_agent(upstream->headers());
//   if (!headers) co_return proxy_error_answer(502, kProviderResponseInvalid);
//
//   if (auto usage = usage_from_response_headers(upstream->headers(), now)) writer->submit(id, used, *usage);
//   std::optional<int64_t> wait = retry_after_seconds(upstream->headers(), now);
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "async/http/http_server.h"
#include "async/http/http_types.h"
#include "core/records/account_records.h"

namespace lanternwick {

inline constexpr char kProviderResponseInvalid[] = "Provider response invalid.";

HttpResponse proxy_error_answer(int status, std::string_view message);

std::optional<HttpHeaders> answer_headers_for_agent(const HttpHeaders& upstream);

std::optional<Usage> usage_from_response_headers(const HttpHeaders& headers, int64_t now);
std::optional<int64_t> retry_after_seconds(const HttpHeaders& headers, int64_t now);

}  // namespace lanternwick
