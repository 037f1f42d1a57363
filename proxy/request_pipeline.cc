#include "proxy/request_pipeline.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "async/blocking.h"
#include "async/http/http_client.h"
#include "core/credentials/digest_names.h"
#include "core/programs/processes.h"
#include "core/store/account_store.h"
#include "core/store/store_events.h"
#include "core/usage/rotation.h"
#include "proxy/account_choice.h"
#include "proxy/client_recognition.h"
#include "proxy/outgoing_request.h"
#include "proxy/proxy_server.h"
#include "proxy/request_admission.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

constexpr auto kBodyTime = std::chrono::seconds(30);
constexpr uint32_t kSendsBeforeWait = 3;
constexpr int64_t kLongestWait = 31;       // a retry time at or above it is not waited out
constexpr int64_t kLongestWaiting = 61;    // all waits of one request stay below it

bool success(int status) { return status >= 200 && status <= 299; }
bool subscription(AccountKind kind) { return kind == AccountKind::setup_token || kind == AccountKind::oauth; }

int64_t add_saturating(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The provider's answer body as the agent sees it: every data frame as it comes, and a transport
// failure as the stream error the agent's answer ends with. Holds what must live as long as the
// answer (the request slot, the gate's holds) when no answer tap does.
class ProviderStream : public BodySource {
 public:
  ProviderStream(std::unique_ptr<ResponseStream> upstream, AsyncSemaphore::Permit slot,
                 std::vector<std::shared_ptr<void>> holds)
      : upstream_(std::move(upstream)), slot_(std::move(slot)), holds_(std::move(holds)) {}
  Task<Result<std::optional<std::string>>> next() override {
    auto frame = co_await upstream_->next();
    if (!frame.ok()) co_return Error{proxy_message::kStreamInterrupted};
    co_return std::move(*frame);
  }

 private:
  std::unique_ptr<ResponseStream> upstream_;
  AsyncSemaphore::Permit slot_;
  std::vector<std::shared_ptr<void>> holds_;
};

// One request's state from admission to its answer.
struct Exchange {
  Exchange(std::shared_ptr<const ProxyState> s, HttpRequest& h, ProxyRoute r)
      : state(std::move(s)), http(h), route(std::move(r)) {}

  std::shared_ptr<const ProxyState> state;
  HttpRequest& http;
  ProxyRoute route;
  AdmittedRequest admitted;
  Provider provider = Provider::claude;
  AsyncSemaphore::Permit slot;               // held until the answer has ended
  std::vector<std::shared_ptr<void>> holds;  // the gate's holds
  std::string client;
  std::shared_ptr<const std::string> body;
  std::optional<std::string> folder;
  std::optional<std::string> session;
  std::string serving_group;
  AccountWithCredential chosen;
  bool protected_session = false;

  AccountStore& store() const { return *state->store; }
  int64_t now() const { return store().clock().unix_now_secs(); }

  RequestTallyKey key_for(const std::string& account) const {
    return RequestTallyKey{now(), account, serving_group, client, folder.value_or(""), session.value_or("")};
  }
  void count_answer(const std::string& account, int status) const {
    state->tallies->record(key_for(account), RequestOutcome{.status = status});
  }
  void append_event(std::string_view action, const std::string& account, std::string_view detail) const {
    run_blocking([&] { (void)append_store_event(store(), action, account, detail); });
  }

  // Status 0 lets the group serve; a hold of the gate stays with the request.
  GateVerdict gate(const std::string& pool) {
    if (!state->hooks.group_gate) return {};
    std::string_view body_text = body ? std::string_view(*body) : std::string_view();
    GateVerdict verdict = run_blocking([&] { return state->hooks.group_gate(pool, body_text); });
    if (verdict.status == 0 && verdict.hold) holds.push_back(verdict.hold);
    return verdict;
  }
};

// Reads the request body once: 408 after 30 seconds, 413 over 32 MiB or on a broken stream.
Task<std::optional<Refusal>> read_body_of(HttpRequest& http, std::shared_ptr<const std::string>& body) {
  BodyRead read = co_await http.read_body(kRequestBodyLimit, kBodyTime);
  switch (read.outcome) {
    case BodyOutcome::complete:
      body = std::make_shared<const std::string>(std::move(read.body));
      co_return std::nullopt;
    case BodyOutcome::timed_out:
      co_return Refusal{408, proxy_message::kBodyTimedOut, {}};
    case BodyOutcome::stopped:
      co_return Refusal{503, proxy_message::kRestarting, {}};
    case BodyOutcome::too_large:
    case BodyOutcome::failed:
      break;
  }
  co_return Refusal{413, proxy_message::kBodyTooLarge, {}};
}

Task<std::optional<Refusal>> read_request_body(Exchange& x) { co_return co_await read_body_of(x.http, x.body); }

Task<void> wait_seconds(const ProxyState& state, int64_t seconds) {
  if (state.retry_wait) {
    co_await state.retry_wait(std::chrono::seconds(seconds));
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

HttpResponse answer_from(Exchange& x, std::unique_ptr<ResponseStream> upstream) {
  HttpResponse answer;
  answer.status = upstream->status();
  answer.headers = answer_headers(upstream->headers());
  const auto& hooks = x.state->hooks;
  if (hooks.make_answer_tap) {
    AnswerFacts facts;
    facts.account_id = x.chosen.account.id;
    facts.key = x.key_for(x.chosen.account.id);
    facts.spend_key = x.chosen.account.pool;
    facts.status = answer.status;
    facts.pay_per_token =
        run_blocking([&] { return group_charges_tokens(x.store(), x.chosen.account.pool); }).value_or(false);
    facts.price = x.provider == Provider::claude;
    auto upstream_body = std::make_shared<ProviderStream>(std::move(upstream), AsyncSemaphore::Permit(),
                                                          std::vector<std::shared_ptr<void>>{});
    answer.stream =
        hooks.make_answer_tap(std::move(upstream_body), std::move(facts), std::move(x.slot), std::move(x.holds));
  } else {
    answer.stream = std::make_shared<ProviderStream>(std::move(upstream), std::move(x.slot), std::move(x.holds));
  }
  return answer;
}

// The detail of a final answer's event: none for a success or a redirect.
std::optional<std::string_view> final_event(int status) {
  if (status == 429) return "rate_limited";
  if (status == 401 || status == 403) return "unauthorized";
  if (status >= 200 && status <= 399) return std::nullopt;
  return "upstream_error";
}

// Sends, fails over once on a 429, waits out short announced retries of a pay-per-token key, and
// answers.
Task<HttpResponse> forward(Exchange& x) {
  const ProxyState& state = *x.state;
  const ProviderBases bases{state.claude_base, state.openai_base, state.chatgpt_base};
  const bool pool_route = !x.route.account;
  uint32_t attempts = 0;
  int64_t waited = 0;
  bool failed_over = false;
  std::optional<std::string> limit_event_account;

  while (true) {
    auto outgoing = build_outgoing_request(bases, x.admitted.provider, x.admitted.operation, x.admitted.beta_query,
                                           x.http.headers, x.chosen);
    if (!outgoing.ok()) co_return proxy_error_answer(409, outgoing.error().message);
    ClientRequest request;
    request.method = "POST";
    request.url = std::move(outgoing->url);
    request.headers = std::move(outgoing->headers);
    request.body = *x.body;
    ++attempts;
    auto opened = co_await state.client->open(std::move(request));
    const std::string account = x.chosen.account.id;
    if (!opened.ok()) {
      x.count_answer(account, 0);
      x.append_event("request", account, "network_error");
      co_return proxy_error_answer(502, proxy_message::kConnectionFailed);
    }
    std::unique_ptr<ResponseStream> upstream = std::move(*opened);
    const int status = upstream->status();

    if (status == 429 && x.admitted.pool_credential && !failed_over && pool_route) {
      if (limit_event_account != account) {
        x.append_event("request", account, "rate_limited");
        limit_event_account = account;
      }
      if (x.provider == Provider::claude && state.hooks.limit_headers) {
        run_blocking([&] { state.hooks.limit_headers(account, upstream->headers()); });
      }
      const int64_t now = x.now();
      x.store().side().limited_accounts.with([&](auto& set) { set.insert(account); });
      x.store().side().limit_evidence.with([&](auto& times) { times[account] = now; });

      auto next = run_blocking([&] {
        return rotate_for_request(x.store(), x.provider, x.serving_group, account, x.admitted.chat_completions,
                                  x.chosen.account.kind, now, "failover");
      });
      std::optional<AccountWithCredential> failover;
      if (next.ok() && *next) failover = std::move(**next);
      if (failover && failover->account.pool != x.serving_group && x.gate(failover->account.pool).status != 0) {
        failover.reset();
      }
      if (failover) {
        x.count_answer(account, 429);
        if (x.protected_session) {
          run_blocking([&] {
            move_protected_account(x.store(), x.provider, x.serving_group, account, failover->account.id, now);
          });
        }
        x.chosen = std::move(*failover);
        failed_over = true;
        continue;  // the 429 answer is dropped unread
      }
    }

    if (status == 429 && x.provider == Provider::claude && attempts < kSendsBeforeWait &&
        x.chosen.account.kind == AccountKind::api_key && upstream->headers().first("x-should-retry") != "false" &&
        state.hooks.retry_after_seconds) {
      const bool pay_per_token =
          run_blocking([&] { return group_charges_tokens(x.store(), x.chosen.account.pool); }).value_or(false);
      auto retry = pay_per_token ? state.hooks.retry_after_seconds(upstream->headers(), x.now()) : std::nullopt;
      if (retry) {
        const int64_t wait = std::max<int64_t>(*retry, 1);
        if (*retry < kLongestWait && add_saturating(waited, wait) < kLongestWaiting) {
          if (limit_event_account != account) {
            x.append_event("request", account, "rate_limited");
            limit_event_account = account;
          }
          x.count_answer(account, 429);
          upstream.reset();
          co_await wait_seconds(state, wait);
          waited = add_saturating(waited, wait);
          GateVerdict verdict = x.gate(x.serving_group);
          if (verdict.status == 0 && x.chosen.account.pool != x.serving_group) verdict = x.gate(x.chosen.account.pool);
          if (verdict.status != 0) co_return proxy_error_answer(verdict.status, verdict.message);
          continue;
        }
      }
    }

    // The final answer.
    x.count_answer(account, status);
    if (status >= 300 && status <= 399) co_return proxy_error_answer(502, proxy_message::kRedirectRefused);
    if (auto detail = final_event(status); detail && !(status == 429 && limit_event_account == account)) {
      x.append_event("request", account, *detail);
    }
    if (x.provider == Provider::claude && state.hooks.limit_headers) {
      run_blocking([&] { state.hooks.limit_headers(account, upstream->headers()); });
    }
    if (status == 429 && x.chosen.account.kind == AccountKind::oauth && pool_route && state.hooks.token_step) {
      TokenStepCall call{x.admitted.provider, x.admitted.pool_credential, x.admitted.operation, x.serving_group,
                         x.http.headers, x.body, x.client, &x.slot};
      if (auto served = co_await state.hooks.token_step(std::move(call))) co_return std::move(*served);
    }
    if (success(status) && x.provider == Provider::claude && state.hooks.signal_tokens_off) {
      run_blocking([&] { state.hooks.signal_tokens_off(x.serving_group); });
    }
    co_return answer_from(x, std::move(upstream));
  }
}

Task<HttpResponse> run_pipeline(std::shared_ptr<const ProxyState> state, HttpRequest& request, ProxyRoute route,
                                std::shared_ptr<const std::string> body);

// A Codex request on the automatic route: served as the group of the folder it works in, or
// passed on the agent's own sign-in when no group's folder holds it. The passthrough counts and
// records nothing.
Task<HttpResponse> automatic_route(std::shared_ptr<const ProxyState> state, HttpRequest& request, ProxyRoute route) {
  const ProxyCells& cells = state->cells;
  std::optional<std::string> salt = cells.pool_salts->with([](const PoolSalts& salts) -> std::optional<std::string> {
    auto it = salts.find("_auto");
    if (it == salts.end()) return std::nullopt;
    return it->second;
  });
  auto presented = request.headers.first("x-lanternwick-capability");
  const std::string capability = presented ? std::string(*presented) : std::string();
  if (capability.empty() || !secrets_equal(capability, pool_digest_name(state->token, "_auto", salt))) {
    co_return proxy_error_answer(401, proxy_message::kCapabilityRequired);
  }
  if (route.operation != "responses" || request.query) {
    co_return proxy_error_answer(404, proxy_message::kUnsupportedOperation);
  }
  if (cells.restarting->load()) {
    Refusal refusal{503, proxy_message::kRestarting, {}};
    refusal.headers.add("retry-after", "5");
    co_return refusal_answer(refusal);
  }
  std::shared_ptr<const std::string> body;
  if (auto refusal = co_await read_body_of(request, body)) co_return refusal_answer(*refusal);

  std::optional<std::string> group;
  if (state->hooks.working_folder_from_body) {
    auto folders = cells.codex_folder_groups->load();
    if (*folders) {
      if (auto working = state->hooks.working_folder_from_body(*body)) group = pool_for_folder(**folders, *working);
    }
  }
  if (group) {
    HttpRequest inner = request;
    inner.headers.remove("authorization");
    inner.headers.remove("chatgpt-account-id");
    inner.headers.remove("x-lanternwick-capability");
    inner.headers.add("authorization", "Bearer " + state->token);
    inner.params = {{"provider", "codex"}, {"pool", *group}, {"operation", "responses"}};
    // Named before the call: a temporary argument of a coroutine call inside co_await is
    // destroyed twice by GCC 12.
    ProxyRoute inner_route{"codex", *group, "responses", std::nullopt};
    auto answer = co_await run_pipeline(state, inner, std::move(inner_route), std::move(body));
    co_return answer;
  }

  auto slot = cells.request_slots->try_acquire();
  if (!slot) co_return proxy_error_answer(503, proxy_message::kBusy);
  cells.last_request_at->store(state->store->clock().unix_now_secs());
  request.mark_connection();
  ClientRequest upstream_request;
  upstream_request.method = "POST";
  upstream_request.url = request.headers.count("chatgpt-account-id") ? state->chatgpt_base + "/backend-api/codex/responses"
                                                                       : state->openai_base + "/v1/responses";
  upstream_request.headers = passthrough_headers(request.headers);
  upstream_request.body = *body;
  auto opened = co_await state->client->open(std::move(upstream_request));
  if (!opened.ok()) co_return proxy_error_answer(502, proxy_message::kConnectionFailed);
  std::unique_ptr<ResponseStream> upstream = std::move(*opened);
  const int status = upstream->status();
  if (status >= 300 && status <= 399) co_return proxy_error_answer(502, proxy_message::kRedirectRefused);
  HttpResponse answer;
  answer.status = status;
  answer.headers = answer_headers(upstream->headers());
  answer.stream =
      std::make_shared<ProviderStream>(std::move(upstream), std::move(*slot), std::vector<std::shared_ptr<void>>{});
  co_return answer;
}

}  // namespace

Task<HttpResponse> handle_proxy_request(std::shared_ptr<const ProxyState> state, HttpRequest& request,
                                        ProxyRoute route) {
  co_return co_await run_pipeline(std::move(state), request, std::move(route), nullptr);
}

namespace {

Task<HttpResponse> run_pipeline(std::shared_ptr<const ProxyState> state, HttpRequest& request, ProxyRoute route,
                                std::shared_ptr<const std::string> body) {
  if (!check_local_origin(request, state->address)) co_return proxy_error_answer(403, proxy_message::kLocalClientsOnly);
  if (request.headers.count("upgrade") != 0) co_return proxy_error_answer(501, proxy_message::kUpgrade);
  if (route.provider == "codex" && route.pool == "_auto" && !route.account) {
    co_return co_await automatic_route(state, request, std::move(route));
  }

  Exchange x(state, request, route);
  x.body = std::move(body);
  const ProxyCells& cells = state->cells;
  AdmissionInputs inputs;
  inputs.token = state->token;
  inputs.agents_name = state->agents_name;
  inputs.cells = &cells;
  inputs.now = x.now();
  inputs.provider = route.provider;
  inputs.pool = route.pool;
  inputs.operation = route.operation;
  inputs.account_id = route.account;
  inputs.query = request.query;
  inputs.headers = &request.headers;
  auto admission = admit_request(inputs);
  if (auto* refusal = std::get_if<Refusal>(&admission)) co_return refusal_answer(*refusal);
  x.admitted = std::move(std::get<AdmittedRequest>(admission));
  x.provider = x.admitted.provider == "claude" ? Provider::claude : Provider::codex;

  if (cells.restarting->load()) {
    Refusal refusal{503, proxy_message::kRestarting, {}};
    refusal.headers.add("retry-after", "5");
    co_return refusal_answer(refusal);
  }
  auto slot = cells.request_slots->try_acquire();
  if (!slot) co_return proxy_error_answer(503, proxy_message::kBusy);
  cells.last_request_at->store(x.now());
  x.slot = std::move(*slot);
  request.mark_connection();
  // The body comes before the gate, which reserves the request's estimated spend in the
  // pay-per-token group.
  if (!x.body) {
    if (auto refusal = co_await read_request_body(x)) co_return refusal_answer(*refusal);
  }

  const bool pool_route = !route.account;
  const std::string group = x.admitted.group;
  if (pool_route) {
    GateVerdict verdict = x.gate(group);
    if (verdict.status != 0) co_return proxy_error_answer(verdict.status, verdict.message);
  }

  std::optional<AccountWithCredential> chosen;
  if (!pool_route) {
    auto routed = run_blocking([&] { return route_account_with_credential(x.store(), x.provider, *route.account); });
    if (!routed.ok()) co_return proxy_error_answer(409, proxy_message::kIsolatedAccountUnavailable);
    chosen = std::move(*routed);
  } else {
    const int64_t now = x.now();
    chosen = run_blocking([&] {
      return choose_pool_account(x.store(), x.provider, group, x.admitted.pool_credential,
                                 x.admitted.chat_completions, now);
    });
  }
  if (!chosen) {
    if (state->hooks.token_step) {
      x.client = client_from_user_agent(header_text(request.headers, "user-agent"));
      TokenStepCall call{x.admitted.provider, x.admitted.pool_credential, x.admitted.operation, group,
                         request.headers, x.body, x.client, &x.slot};
      if (auto served = co_await state->hooks.token_step(std::move(call))) co_return std::move(*served);
    }
    if (x.admitted.pool_credential && state->hooks.signal_refused) {
      run_blocking([&] { state->hooks.signal_refused(group); });
    }
    co_return proxy_error_answer(409, proxy_message::kNoUsableAccount);
  }
  x.chosen = std::move(*chosen);

  if (x.chosen.account.pool != group || !pool_route) {
    GateVerdict verdict = x.gate(x.chosen.account.pool);
    if (verdict.status != 0) co_return proxy_error_answer(verdict.status, verdict.message);
  }
  x.serving_group = pool_route ? group : x.chosen.account.pool;
  if (x.admitted.agents_only && subscription(x.chosen.account.kind)) {
    co_return proxy_error_answer(403, proxy_message::kAgentsNeedApiKey);
  }
  if (x.admitted.chat_completions && subscription(x.chosen.account.kind)) {
    co_return proxy_error_answer(404, proxy_message::kChatCompletionsNeedApiKey);
  }

  // Intake.
  x.client = client_from_user_agent(header_text(request.headers, "user-agent"));
  auto bindings = cells.folder_bindings->load();
  x.folder = request_folder(*bindings, x.admitted.capability, x.admitted.bearer, *x.body);
  x.session = session_id_from_headers(request.headers);
  const bool folder_mismatch = folder_lacks_group(*bindings, *x.body, x.serving_group);
  std::optional<std::string> launch_header;
  if (auto value = header_text(request.headers, "x-lanternwick-launch-group")) {
    std::string_view trimmed = *value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (!trimmed.empty() && trimmed != x.serving_group) launch_header = std::string(trimmed);
  }
  if (folder_mismatch || launch_header) {
    state->tallies->count_mismatch(x.key_for(x.chosen.account.id));
  }
  if (launch_header) {
    const bool charges = run_blocking([&] {
      return group_charges_tokens(x.store(), *launch_header).value_or(true) ||
             group_charges_tokens(x.store(), x.serving_group).value_or(true);
    });
    if (charges) {
      x.count_answer(x.chosen.account.id, 0);
      co_return proxy_error_answer(403, proxy_message::kMixedGroups);
    }
  }

  // Protection of protected sessions.
  if (x.admitted.pool_credential && pool_route) {
    x.protected_session = is_protected_folder(x.folder.value_or(""));
    if (!x.protected_session) {
      auto working = working_folder_from_text(*x.body);
      x.protected_session = working && is_protected_folder(*working);
    }
    if (x.protected_session) {
      const int64_t now = x.now();
      auto kept = run_blocking([&] {
        return protected_account_for_group(
            x.store(), x.provider, x.serving_group, x.chosen.account.id, x.admitted.chat_completions,
            x.chosen.account.kind, now, [&](const std::string& own_group) {
              if (!state->hooks.group_gate) return true;
              return state->hooks.group_gate(own_group, std::string_view()).status == 0;
            });
      });
      if (kept) x.chosen = std::move(*kept);
    }
  }

  co_return co_await forward(x);
}

}  // namespace
}  // namespace lanternwick
