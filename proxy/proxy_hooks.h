// The steps of the request path that live in their own modules and are handed to the proxy at
// its start: the group gate with the day's spend, the answer tap that reads token usage and
// records cost and statistics, the rate-limit evidence of Claude answers and its retry time, the
// token step through OpenRouter, the working directory of a Codex body, and the capacity
// signals. A hook left empty means the proxy runs without that step: every group passes, the
// answer streams through unread, no evidence is stored, a limit is never waited out, no request
// goes to the token step, the automatic Codex route finds no folder (its requests go on the
// agent's own sign-in), no signal is written.
//
//   ProxyConfig config;
//   config.hooks.group_gate = [spend](const std::string& pool, std::string_view body) { ... };
//
// Thread-safety: the hooks are set before the start and only called afterwards, from any worker.
// `group_gate`, `limit_headers`, `signal_refused` and `signal_tokens_off` may block: the proxy
// calls them through the blocking bridge. `make_answer_tap` and `retry_after_seconds` must not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "async/http/http_server.h"
#include "async/http/http_types.h"
#include "core/statistics/pending_tallies.h"

namespace lanternwick {

// Status 0 lets the request go on; otherwise the refusal's status and message. `hold` (say, a
// reservation of spend) is kept with the request until its answer has ended.
struct GateVerdict {
  int status = 0;
  std::string message;
  std::shared_ptr<void> hold;
};

// What the answer of one provider exchange is recorded under.
struct AnswerFacts {
  std::string account_id;     // the account that served it
  RequestTallyKey key;        // its statistics tally
  std::string spend_key;      // the serving account's own group
  int status = 0;             // the provider's status
  bool pay_per_token = false; // the account's own group is the pay-per-token group
  bool price = false;         // Claude answers are priced, Codex answers are not
};

// A request that no account of its group can serve, or one whose subscription account is limited.
struct TokenStepCall {
  std::string provider;
  bool pool_credential = false;
  std::string operation;
  std::string group;
  HttpHeaders headers;  // the agent's request headers
  std::shared_ptr<const std::string> body;
  std::string client;
  // The request slot: a step that serves takes it into its answer; one that does not leaves it.
  AsyncSemaphore::Permit* slot = nullptr;
};

struct ProxyHooks {
  std::function<GateVerdict(const std::string& pool, std::string_view body)> group_gate;
  // Wraps the provider's answer body; the request slot and `holds` go with the tap and are let go
  // when it ends.
  std::function<std::shared_ptr<BodySource>(std::shared_ptr<BodySource> upstream, AnswerFacts facts,
                                            AsyncSemaphore::Permit slot, std::vector<std::shared_ptr<void>> holds)>
      make_answer_tap;
  // A Claude answer's headers for the serving account's limit evidence.
  std::function<void(const std::string& account_id, const HttpHeaders& headers)> limit_headers;
  // The provider's announced retry time in whole seconds, or nothing.
  std::function<std::optional<int64_t>(const HttpHeaders& headers, int64_t now)> retry_after_seconds;
  // The agent's answer when the token step served the request, else nothing.
  std::function<Task<std::optional<HttpResponse>>(TokenStepCall call)> token_step;
  // The working directory a Codex request body names, for the automatic route's group.
  std::function<std::optional<std::string>(std::string_view body)> working_folder_from_body;
  std::function<void(const std::string& pool)> signal_refused;
  std::function<void(const std::string& pool)> signal_tokens_off;
};

}  // namespace lanternwick
