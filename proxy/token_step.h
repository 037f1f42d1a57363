// The token step: a Claude Messages request that no subscription account of its group can serve,
// and that the person's overflow settings let go to paid tokens, is sent to OpenRouter with the
// group's (or the machine's) OpenRouter key under a paid model, and OpenRouter's answer goes back
// to the agent as if the usual provider gave it. A daily ceiling of at most 50 US dollars bounds
// the step; every way it cannot serve ends with nothing (the caller answers 409 "Select a usable
// account in this pool first.") and a paced "tokens_failed" capacity signal whose status says why.
//
// A second candidate (the fallback model) goes out after any answer of the first that is not a
// success (a 401 or 403 also empties the key cache), and after a call that never reached
// OpenRouter (connection refused or failed, TLS failure). A request that was written but never
// answered (a time-out, a connection lost after the write) is not sent again: OpenRouter may have
// worked it, and its charge would pass the day's ceiling uncounted.
//
//   TokenStepContext context{.data_folder = folder, .openrouter_base = state.openrouter_base,
//                            .client = state.client, .store = store, .keys = keys, .signals = signals,
//                            .day_spend = [spend](int64_t now) { return spend->day_spend("token-step", now); },
//                            .clock = &system_clock()};
//   auto step = co_await run_token_step(context, TokenStepRequest{pool, request.headers, body, beta,
//                                                                 client, *settings, &request});
//   if (step.agent_gone) co_return HttpResponse::none();
//   if (!step.paid) co_return proxy_error_answer(409, "Select a usable account in this pool first.");
//   co_return paid_answer_response(std::move(*step.paid), [&](std::shared_ptr<BodySource> body) {
//     return make_answer_tap(std::move(body), recording_context_of(facts));
//   });
//
// Only the headers of an allow-list go upstream; the agent's "authorization" and "x-api-key"
// never do, and the key is sent only to OpenRouter. The HTTP client verifies TLS as always.
// Loops: runs in the request's task on its loop; the spend file read, the key lookup and the
// signals go through the blocking bridge. Thread-safety: a context may be shared by any number of
// requests; everything it points to carries its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "async/http/http_server.h"
#include "async/http/http_types.h"
#include "core/limits/capacity_signals.h"
#include "core/limits/overflow_settings.h"
#include "core/limits/token_step_rules.h"
#include "core/statistics/pending_tallies.h"
#include "core/store/account_store.h"

namespace lanternwick {

struct TokenStepContext {
  std::filesystem::path data_folder;  // holds "spend.json" and the capacity signals
  std::string openrouter_base;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<const AccountStore> store;
  std::shared_ptr<OpenRouterKeyCache> keys;
  std::shared_ptr<SignalPacing> signals;
  // The day's spend of the token step's spend key ("token-step") at `now`, in micro-dollars.
  std::function<uint64_t(int64_t now)> day_spend;
  const Clock* clock = &system_clock();
};

struct TokenStepRequest {
  std::string pool;
  HttpHeaders headers;  // the agent's request headers
  std::shared_ptr<const std::string> body;
  bool beta = false;    // the route carried "beta=true"
  std::string client;   // the recognised client, for the statistics key
  OverflowSettings settings;
  // The agent's request, when the step serves one: each call to OpenRouter races the agent's
  // connection, and the step ends as soon as the agent has gone.
  HttpRequest* agent = nullptr;
};

// What a paid answer is recorded under: its journal line's fields and its statistics key's group
// and client (the account is "openrouter").
struct TokenStepFacts {
  int64_t at = 0;
  std::string pool;
  std::string reason = kTokenStepReason;
  std::optional<std::string> model_asked;
  std::optional<std::string> model_sent;
  std::string decided_by;  // the decision's "by", empty without one
  std::string decision;    // the decision's "reason", empty without one
  std::string client;
};

// The statistics key of a paid answer: its day, the account "openrouter", the group and client,
// and the request's folder and session (empty when the request has none, or before they were read:
// a request that no account of its group could take).
RequestTallyKey token_step_tally_key(const TokenStepFacts& facts, std::string folder, std::string session);

struct PaidAnswer {
  std::unique_ptr<ResponseStream> answer;  // status 200 to 299; headers and body still upstream
  TokenStepFacts facts;
};

struct TokenStepResult {
  std::optional<PaidAnswer> paid;  // none: the step could not serve
  // The agent left while a call waited for OpenRouter's answer: nothing is answered and no
  // capacity signal is left.
  bool agent_gone = false;
};

Task<TokenStepResult> run_token_step(const TokenStepContext& context, TokenStepRequest request);

// The headers sent to OpenRouter: the allow-listed request headers (first value, unless the
// request's "connection" names them), "content-type: application/json", "anthropic-beta"
// without the OAuth feature, "anthropic-version" defaulting to "2023-06-01", and the key.
HttpHeaders token_step_upstream_headers(const HttpHeaders& agent, const std::string& secret);

// The agent's answer for a paid answer: its status, the answer headers of the allow-list, and
// its body through `tap` (which records the answer when it ends). A header that cannot go into an
// answer drops the tap and gives 502 "Provider response invalid." instead.
HttpResponse paid_answer_response(PaidAnswer paid,
                                  const std::function<std::shared_ptr<BodySource>(std::shared_ptr<BodySource>)>& tap);

}  // namespace lanternwick
