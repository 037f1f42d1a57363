#include "proxy/token_step.h"

#include <string_view>
#include <vector>

#include "async/blocking.h"
#include "core/files/private_storage.h"
#include "proxy/agent_race.h"
#include "proxy/outgoing_request.h"
#include "proxy/proxy_answers.h"

namespace lanternwick {
namespace {


void record_failure(const TokenStepContext& context, const std::string& pool, uint16_t status, int64_t at) {
  run_blocking([&] { context.signals->signal_tokens_failed(pool, status, at); });
}

// Whether nothing of the request reached OpenRouter.
bool never_delivered(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::invalid_request:
    case HttpFailureKind::refused:
    case HttpFailureKind::connect:
    case HttpFailureKind::tls:
      return true;
    case HttpFailureKind::timeout:
    case HttpFailureKind::too_large:
    case HttpFailureKind::broken:
      return false;
  }
  return false;
}

}  // namespace

RequestTallyKey token_step_tally_key(const TokenStepFacts& facts, std::string folder, std::string session) {
  RequestTallyKey key;
  key.at = facts.at;
  key.account = "openrouter";
  key.pool = facts.pool;
  key.client = facts.client;
  key.folder = std::move(folder);
  key.session = std::move(session);
  return key;
}

HttpHeaders token_step_upstream_headers(const HttpHeaders& agent, const std::string& secret) {
  const std::vector<std::string_view> named = connection_listed_names(agent);
  HttpHeaders out;
  for (std::string_view name : kForwardedAgentHeaders) {
    auto value = agent.first(name);
    if (!value || name_listed(named, name)) continue;
    if (name == "content-type") continue;  // set below
    if (name == "anthropic-beta") {
      if (auto beta = beta_without_oauth(*value)) out.add(std::string(name), std::move(*beta));
      continue;
    }
    out.add(name, *value);
  }
  out.add("content-type", "application/json");
  if (!out.first("anthropic-version")) out.add("anthropic-version", std::string(kDefaultAnthropicVersion));
  out.add("authorization", "Bearer " + secret);
  return out;
}

Task<TokenStepResult> run_token_step(const TokenStepContext& context, TokenStepRequest request) {
  const int64_t now = context.clock->unix_now_secs();

  const std::optional<uint32_t> machine_cents = run_blocking([&]() -> std::optional<uint32_t> {
    auto text = read_private_file((context.data_folder / kSpendFile).string(), kSpendFileLimit);
    if (!text.ok()) return std::nullopt;
    return machine_ceiling_cents(*text);
  });
  const uint64_t threshold = token_step_threshold(request.settings.ceiling_cents, machine_cents);
  if (context.day_spend(now) >= threshold) {
    record_failure(context, request.pool, 402, now);
    co_return TokenStepResult{};
  }

  const std::optional<std::string> secret = run_blocking(
      [&] { return find_openrouter_key(*context.store, request.pool, request.settings.own_key_only, *context.keys); });
  if (!secret) {
    record_failure(context, request.pool, 0, now);
    co_return TokenStepResult{};
  }

  ClientRequest upstream;
  upstream.method = "POST";
  upstream.url = context.openrouter_base + "/v1/messages" + (request.beta ? "?beta=true" : "");
  upstream.headers = token_step_upstream_headers(request.headers, *secret);

  const std::string empty;
  uint16_t last_status = 0;
  for (PaidRequest& candidate : token_step_candidates(request.body ? *request.body : empty, request.settings.model)) {
    if (!candidate.body) {
      record_failure(context, request.pool, 0, now);
      co_return TokenStepResult{};
    }
    ClientRequest attempt = upstream;
    attempt.body = std::move(*candidate.body);
    auto raced = co_await open_unless_agent_leaves(*context.client, std::move(attempt), request.agent);
    if (!raced) {
      TokenStepResult gone;
      gone.agent_gone = true;
      co_return gone;
    }
    OpenedAnswer opened = std::move(*raced);
    if (!opened.ok()) {
      last_status = 0;
      if (never_delivered(opened.failure().kind)) continue;
      break;
    }
    const int status = (*opened)->status();
    last_status = static_cast<uint16_t>(status);
    if (status >= 200 && status <= 299) {
      run_blocking([&] { context.signals->signal_tokens_on(request.pool, now); });
      PaidAnswer paid;
      paid.answer = std::move(*opened);
      paid.facts.at = now;
      paid.facts.pool = request.pool;
      paid.facts.model_asked = std::move(candidate.model_asked);
      paid.facts.model_sent = std::move(candidate.model_sent);
      if (const auto& decision = request.settings.decision) {
        paid.facts.decided_by = decision->by;
        paid.facts.decision = decision->reason;
      }
      paid.facts.client = request.client;
      co_return TokenStepResult{.paid = std::move(paid)};
    }
    if (status == 401 || status == 403) context.keys->clear();
  }
  record_failure(context, request.pool, last_status, now);
  co_return TokenStepResult{};
}

HttpResponse paid_answer_response(PaidAnswer paid,
                                  const std::function<std::shared_ptr<BodySource>(std::shared_ptr<BodySource>)>& tap) {
  HttpResponse response;
  response.status = paid.answer->status();
  auto headers = answer_headers_for_agent(paid.answer->headers());
  response.stream = tap(std::shared_ptr<BodySource>(std::move(paid.answer)));
  if (!headers) return proxy_error_answer(502, kProviderResponseInvalid);
  response.headers = std::move(*headers);
  return response;
}

}  // namespace lanternwick
