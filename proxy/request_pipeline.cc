#include "proxy/request_pipeline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "async/blocking.h"
#include "async/http/http_client.h"
#include "base/text.h"
#include "core/credentials/digest_names.h"
#include "core/programs/processes.h"
#include "core/rules/group_table.h"
#include "core/store/account_store.h"
#include "core/store/store_events.h"
#include "core/usage/rotation.h"
#include "core/limits/overflow_settings.h"
#include "core/tokens/token_gate.h"
#include "proxy/account_choice.h"
#include "proxy/agent_race.h"
#include "proxy/answer_tap.h"
#include "proxy/choice_cache.h"
#include "proxy/proxy_answers.h"
#include "proxy/token_step.h"
#include "core/usage/usage_observations.h"
#include "proxy/client_recognition.h"
#include "proxy/outgoing_request.h"
#include "proxy/proxy_state.h"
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

// Whether a relayed answer's head may wait for its first frame: a body that is one document
// arrives with its head, so both leave in one write; an event stream's head leaves at once, so
// the agent learns of the answer while the provider is still slow with its first event.
bool body_follows_head(const HttpHeaders& headers) {
  const std::optional<std::string_view> type = headers.first("content-type");
  if (!type) return true;
  constexpr std::string_view kEventStream = "text/event-stream";
  for (size_t at = 0; at + kEventStream.size() <= type->size(); ++at) {
    if (eq_ignore_ascii_case(type->substr(at, kEventStream.size()), kEventStream)) return false;
  }
  return true;
}

// The provider's answer body as the agent sees it (`provider_stream`): every data frame as it
// comes, and a transport failure as the stream error the agent's answer ends with. Holds the
// request slot when nothing else does (the automatic route's passthrough).
class ProviderStream : public BodySource {
 public:
  explicit ProviderStream(std::unique_ptr<ResponseStream> upstream, RequestSlot slot = {})
      : upstream_(std::move(upstream)), slot_(std::move(slot)) {}
  Task<Result<BodyFrame>> next() override { co_return as_agent_sees(co_await upstream_->next()); }
  std::optional<Result<BodyFrame>> next_at_once() override {
    auto frame = upstream_->next_at_once();
    if (!frame) return std::nullopt;
    return as_agent_sees(*frame);
  }
  bool ended() const override { return upstream_->ended(); }

 private:
  static Result<BodyFrame> as_agent_sees(const Result<BodyFrame>& frame) {
    if (!frame.ok()) return Error{proxy_message::kStreamInterrupted};
    return *frame;
  }

  std::unique_ptr<ResponseStream> upstream_;
  RequestSlot slot_;
};

// One request's state from admission to its answer.
struct Exchange {
  Exchange(const ProxyState& s, HttpRequest& h, const ProxyRoute& r) : state(s), http(h), route(r) {}

  const ProxyState& state;  // the routes' own, which outlives every request of the server
  HttpRequest& http;
  const ProxyRoute& route;  // the pipeline's own, which outlives the exchange
  AdmittedRequest admitted;
  Provider provider = Provider::claude;
  RequestSlot slot;  // held until the answer has ended
  std::string client;
  // Read once and shared by every send of it, the token step's among them.
  std::shared_ptr<const std::string> body;
  std::optional<std::string> folder;
  std::optional<std::string> session;
  std::string serving_group;
  // The serving account with its credential, shared with the loop's choice cache.
  std::shared_ptr<const AccountWithCredential> chosen;
  bool protected_session = false;
  // The published `Snapshot` as this loop's choice cache kept it; null off the runtime's loops.
  std::shared_ptr<const Snapshot> snapshot;

  AccountStore& store() const { return *state.store; }
  int64_t now() const { return store().clock().unix_now_secs(); }

  RequestTallyView view_for(std::string_view account) const { return view_at(account, now()); }
  RequestTallyView view_at(std::string_view account, int64_t at) const {
    return {at, account, serving_group, client, folder ? std::string_view(*folder) : std::string_view(),
            session ? std::string_view(*session) : std::string_view()};
  }
  RequestTallyKey key_at(std::string_view account, int64_t at) const {
    const RequestTallyView view = view_at(account, at);
    return {view.at, std::string(view.account), std::string(view.pool), std::string(view.client),
            std::string(view.folder), std::string(view.session)};
  }
  void count_answer(std::string_view account, int status) const { count_answer_at(account, status, now()); }
  void count_answer_at(std::string_view account, int status, int64_t at) const {
    state.tallies->record(view_at(account, at), RequestOutcome{.status = status});
  }
  void append_event(std::string_view action, const std::string& account, std::string_view detail) const {
    run_blocking([&] { (void)append_store_event(store(), action, account, detail); });
  }

  // The group gate of `pool`, through the bridge.
  GateResult gate(const std::string& pool) const {
    const int64_t at = now();
    return run_blocking([&] { return group_gate(*state.token_gate, pool, at); });
  }
  // The same, inside a bridged step.
  GateResult gate_in_step(const std::string& pool) const { return group_gate(*state.token_gate, pool, now()); }
  // The gate for a request served by an account of `pool` (another group than the request's, or
  // the account's own route): passes on the loop when the kept `Snapshot` shows that the gate
  // reads nothing else; otherwise the gate through the bridge.
  GateResult gate_for_account_group(const std::string& pool) const {
    if (snapshot && group_gate_open(*snapshot, pool)) return {};
    return gate(pool);
  }
  // Whether the group charges tokens, from the kept `Snapshot` when there is one.
  std::optional<bool> charges_tokens(const std::string& pool) const {
    if (snapshot) return group_charges_tokens(*snapshot, pool);
    return group_charges_tokens(store(), pool);
  }
  // A Claude answer's rate-limit headers become the account's latest usage reading before the
  // request goes on. The recording writes no credential and refuses a reading taken with one that
  // a renewal has replaced meanwhile; its refusal is dropped.
  void note_limit_headers(const ResponseStream& upstream, int64_t at) const {
    if (provider != Provider::claude) return;
    if (auto usage = usage_from_response_headers(upstream.headers(), at)) {
      run_blocking([&] { (void)record_usage_observation(store(), chosen->account.id, chosen->credential, *usage); });
    }
  }
};

// Every loop writes the cell, so a loop writes it only when the second has changed: a store of
// the same value would still take the cell's cache line from the other loops.
void note_request_time(const ProxyCells& cells, int64_t now) {
  if (cells.last_request_at->load(std::memory_order_relaxed) != now) cells.last_request_at->store(now);
}

HttpResponse gate_refusal(const GateResult& result) { return proxy_error_answer(result.status, result.message); }

// The request body, read once (`HttpRequest::read_body` with 32 MiB and 30 seconds): 408 when it
// timed out, 413 over the limit or on a broken stream. The refusal's answer, or nothing once the
// body is in `body`.
std::optional<HttpResponse> take_body(BodyRead read, std::optional<std::string>& body) {
  switch (read.outcome) {
    case BodyOutcome::complete:
      body = std::move(read.body);
      return std::nullopt;
    case BodyOutcome::timed_out:
      return proxy_error_answer(408, proxy_message::kBodyTimedOut);
    case BodyOutcome::stopped:
      return proxy_error_answer(503, proxy_message::kRestarting);
    case BodyOutcome::too_large:
    case BodyOutcome::failed:
      break;
  }
  return proxy_error_answer(413, proxy_message::kBodyTooLarge);
}

// The read body kept in the exchange, shared by every send of it: the refusal's answer, or
// nothing once it is kept.
std::optional<HttpResponse> keep_body(Exchange& x, BodyRead read) {
  std::optional<std::string> body;
  if (auto refusal = take_body(std::move(read), body)) return refusal;
  x.body = std::make_shared<const std::string>(std::move(*body));
  return std::nullopt;
}

// The wait for an announced retry time, rung by its end or by the agent going away.
struct RetryBell {
  explicit RetryBell(const IoExecutor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  bool rung = false;
  bool agent_gone = false;
};

// An injected wait: the bell rings when it has ended (it may outlive the request).
Task<void> ring_after(std::function<Task<void>(std::chrono::seconds)> wait, int64_t seconds,
                      std::shared_ptr<RetryBell> bell) {
  co_await wait(std::chrono::seconds(seconds));
  bell->rung = true;
  bell->timer.cancel();
}

// Waits `seconds` before a request is sent again. False when the agent went away first: the wait
// then ends at once, and nothing is sent for nobody.
Task<bool> wait_unless_agent_leaves(const ProxyState& state, HttpRequest& agent, int64_t seconds) {
  const IoExecutor executor = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<RetryBell>(executor);
  LeavingWatch watch = agent.watch_leaving([bell] {
    bell->agent_gone = true;
    bell->timer.cancel();
  });
  if (state.retry_wait) {
    bell->timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::asio::co_spawn(executor, ring_after(state.retry_wait, seconds, bell), boost::asio::detached);
  } else {
    bell->timer.expires_after(std::chrono::seconds(seconds));
  }
  while (!bell->rung && !bell->agent_gone) {
    auto [ec] = co_await bell->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec && !state.retry_wait) bell->rung = true;
  }
  watch.stop();
  co_return !bell->agent_gone;
}

// The agent's answer: the provider's status, its allowed headers, and its body behind the
// answer tap, which records the answer when it ends and then lets the slot go.
// `answered_at`: when the answer's head came.
HttpResponse answer_from(Exchange& x, std::unique_ptr<ResponseStream> upstream, int64_t answered_at) {
  const int status = upstream->status();
  auto headers = answer_headers_for_agent(upstream->headers());
  const bool success = status >= 200 && status <= 299;
  const bool pay_per_token = x.charges_tokens(x.chosen->account.pool).value_or(false);
  // Built in place: every text of the recording is written once, straight where the tap keeps it.
  RecordingContext context{
      .recording = {.account_id = x.chosen->account.id,
                    .statistics_key = x.key_at(x.chosen->account.id, answered_at),
                    .spend_key = x.chosen->account.pool,
                    .usage = success ? std::optional<UsageRecord>(std::in_place) : std::nullopt,
                    .persist_folder = pay_per_token ? std::optional(x.store().data_folder()) : std::nullopt,
                    .tallies = x.state.tallies.get(),
                    .token_spend = x.state.token_spend.get(),
                    .price = x.provider == Provider::claude},
      .store = x.state.store.get(),
      .request_slot = std::move(x.slot),
      .log_abort = success,
      .clock = &x.store().clock()};
  auto body = make_answer_tap(std::make_shared<ProviderStream>(std::move(upstream)), std::move(context));
  // One answer object for both ends, so it is made in the caller's place rather than moved there.
  HttpResponse answer;
  if (!headers) {
    answer = proxy_error_answer(502, kProviderResponseInvalid);  // the tap's end records it
    return answer;
  }
  answer.status = status;
  answer.headers = std::move(*headers);
  answer.stream = std::move(body);
  answer.head_with_first_frame = body_follows_head(answer.headers);
  return answer;
}

// The token step for a request no subscription account serves, when the overflow settings let it
// go to paid tokens: its answer (none at all when the agent left meanwhile), or nothing.
Task<std::optional<HttpResponse>> try_token_step(Exchange& x, const std::string& group) {
  const ProxyState& state = x.state;
  auto settings = run_blocking([&] {
    return overflow_for_request(x.store(), x.provider, x.admitted.pool_credential, x.admitted.operation, group);
  });
  if (!settings) co_return std::nullopt;
  // A request no account serves has not read its body yet: it is read only for the token step.
  if (!x.body) {
    std::optional<BodyRead> read = x.http.body_at_once(kRequestBodyLimit);
    if (!read) read.emplace(co_await x.http.read_body(kRequestBodyLimit, kBodyTime));
    if (auto refusal = keep_body(x, std::move(*read))) co_return refusal;
  }
  TokenStepContext context;
  context.data_folder = x.store().data_folder();
  context.openrouter_base = state.openrouter_base;
  context.client = state.client;
  context.store = state.store;
  context.keys = state.openrouter_keys;
  context.signals = state.signals;
  context.day_spend = [spend = state.token_spend](int64_t now) { return spend->day_spend("token-step", now); };
  context.clock = &x.store().clock();
  // The token step sends the body the request read, shared.
  TokenStepRequest request{group, x.http.headers, x.body,
                           x.admitted.beta_query, x.client, std::move(*settings), &x.http};
  auto step = co_await run_token_step(context, std::move(request));
  if (step.agent_gone) co_return HttpResponse::none();
  if (!step.paid) co_return std::nullopt;
  PaidAnswer& paid = *step.paid;
  const RequestTallyKey key = token_step_tally_key(paid.facts, x.folder.value_or(""), x.session.value_or(""));
  state.tallies->record(key, RequestOutcome{.status = paid.answer->status()});
  RecordingContext recording;
  recording.recording.statistics_key = key;
  recording.recording.spend_key = "token-step";
  recording.recording.usage = UsageRecord{};
  recording.recording.journal = std::make_pair(
      x.store().data_folder(),
      TokenJournalEntry{paid.facts.at, paid.facts.decided_by, paid.facts.decision, paid.facts.model_asked,
                        paid.facts.model_sent, paid.facts.pool});
  recording.recording.tallies = state.tallies.get();
  recording.recording.token_spend = state.token_spend.get();
  recording.recording.price = true;
  recording.store = state.store.get();
  recording.request_slot = std::move(x.slot);
  recording.log_abort = true;
  recording.clock = &x.store().clock();
  co_return paid_answer_response(std::move(paid), [&](std::shared_ptr<BodySource> body) {
    return make_answer_tap(std::move(body), std::move(recording));
  });
}

// The detail of a final answer's event: none for a success or a redirect.
std::optional<std::string_view> final_event(int status) {
  if (status == 429) return "rate_limited";
  if (status == 401 || status == 403) return "unauthorized";
  if (status >= 200 && status <= 399) return std::nullopt;
  return "upstream_error";
}

// The steps of the request path that never wait are plain functions rather than parts of the
// coroutines around them: a coroutine keeps every local of its body in its frame, and only a
// frame of at most about 2 KiB is reused from the loop thread's recycling cache; a larger one
// goes to the allocator and back on every request.

// The request to the provider with the chosen account's credential, made in `request` (a new
// one): nothing, or the failure that prevented it.
std::optional<Error> provider_request(const Exchange& x, ClientRequest& request) {
  auto outgoing = build_outgoing_request(x.state.bases, x.admitted.provider, x.admitted.operation,
                                         x.admitted.beta_query, x.http.headers, *x.chosen);
  if (!outgoing.ok()) return outgoing.error();
  request.method = "POST";
  request.url = std::move(outgoing->url);
  request.headers = std::move(outgoing->headers);
  request.shared_body = x.body;
  return std::nullopt;
}

// The first 429 of a group's request: the account is marked limited, and the rotation's next
// account serves instead when the gate lets it. True when it does (the 429 is then dropped).
bool fail_over(Exchange& x, const std::string& account, const ResponseStream& upstream,
               std::optional<std::string>& limit_event_account) {
  if (limit_event_account != account) {
    x.append_event("request", account, "rate_limited");
    limit_event_account = account;
  }
  const int64_t now = x.now();
  x.note_limit_headers(upstream, now);
  x.store().side().limited_accounts.change([&](auto& set) { set.insert(account); });
  x.store().side().limit_evidence.change([&](auto& times) { times[account] = now; });

  auto next = run_blocking([&] {
    return rotate_for_request(x.store(), x.provider, x.serving_group, account, x.admitted.chat_completions,
                              x.chosen->account.kind, now, "failover");
  });
  std::optional<AccountWithCredential> failover;
  if (next.ok() && *next) failover = std::move(**next);
  if (failover && failover->account.pool != x.serving_group &&
      !x.gate_for_account_group(failover->account.pool).allows()) {
    failover.reset();
  }
  if (!failover) return false;
  x.count_answer(account, 429);
  if (x.protected_session) {
    run_blocking([&] {
      record_protected_on_limit(x.store(), x.provider, x.serving_group, account, failover->account.id, now);
    });
  }
  x.chosen = std::make_shared<const AccountWithCredential>(std::move(*failover));
  return true;
}

// Sends, fails over once on a 429, waits out short announced retries of a pay-per-token key, and
// answers.
Task<HttpResponse> forward(Exchange& x) {
  const ProxyState& state = x.state;
  const bool pool_route = !x.route.account;
  uint32_t attempts = 0;
  int64_t waited = 0;
  bool failed_over = false;
  std::optional<std::string> limit_event_account;
  const IoExecutor executor = co_await boost::asio::this_coro::executor;

  while (true) {
    ClientRequest request;
    if (auto failed = provider_request(x, request)) co_return proxy_error_answer(409, failed->message);
    ++attempts;
    // The call is awaited in this frame, with the race on the agent beside it.
    std::optional<OpenedAnswer> raced;
    {
      AgentRace race(executor, x.http, request);
      auto opening = state.client->open(std::move(request));
      OpenedAnswer opened = co_await std::move(opening);
      raced = race.settle(std::move(opened));
    }
    if (!raced) co_return HttpResponse::none();
    OpenedAnswer opened = std::move(*raced);
    // Held apart from `x.chosen`, which a failover replaces.
    const std::shared_ptr<const AccountWithCredential> serving = x.chosen;
    const std::string& account = serving->account.id;
    if (!opened.ok()) {
      x.count_answer(account, 0);
      x.append_event("request", account, "network_error");
      co_return proxy_error_answer(502, proxy_message::kConnectionFailed);
    }
    std::unique_ptr<ResponseStream> upstream = std::move(*opened);
    const int status = upstream->status();

    if (status == 429 && x.admitted.pool_credential && !failed_over && pool_route &&
        fail_over(x, account, *upstream, limit_event_account)) {
      failed_over = true;
      continue;  // the 429 answer is dropped unread
    }

    if (status == 429 && x.provider == Provider::claude && attempts < kSendsBeforeWait &&
        x.chosen->account.kind == AccountKind::api_key && upstream->headers().first("x-should-retry") != "false") {
      const bool pay_per_token =
          run_blocking([&] { return group_charges_tokens(x.store(), x.chosen->account.pool); }).value_or(false);
      auto retry = pay_per_token ? retry_after_seconds(upstream->headers(), x.now()) : std::nullopt;
      if (retry) {
        const int64_t wait = std::max<int64_t>(*retry, 1);
        if (*retry < kLongestWait && add_saturating(waited, wait) < kLongestWaiting) {
          if (limit_event_account != account) {
            x.append_event("request", account, "rate_limited");
            limit_event_account = account;
          }
          x.count_answer(account, 429);
          upstream.reset();
          if (!co_await wait_unless_agent_leaves(state, x.http, wait)) co_return HttpResponse::none();
          waited = add_saturating(waited, wait);
          GateResult verdict = x.gate(x.serving_group);
          if (verdict.allows() && x.chosen->account.pool != x.serving_group) verdict = x.gate(x.chosen->account.pool);
          if (!verdict.allows()) co_return gate_refusal(verdict);
          continue;
        }
      }
    }

    // The final answer, counted, noted and recorded as of its head's arrival.
    int64_t answered_at = x.now();
    x.count_answer_at(account, status, answered_at);
    if (status >= 300 && status <= 399) co_return proxy_error_answer(502, proxy_message::kRedirectRefused);
    // An account that has its "rate_limited" event from this request gets no second event.
    if (auto detail = final_event(status); detail && limit_event_account != account) {
      x.append_event("request", account, *detail);
    }
    x.note_limit_headers(*upstream, answered_at);
    if (status == 429 && x.chosen->account.kind == AccountKind::oauth && pool_route) {
      // The token step's answer replaces the limit; the limit's answer is dropped unread.
      std::string serving_group = x.serving_group;
      if (auto served = co_await try_token_step(x, serving_group)) co_return std::move(*served);
      answered_at = x.now();  // the token step may have taken its time
    }
    if (success(status) && x.provider == Provider::claude && state.signals->tokens_on(x.serving_group)) {
      const int64_t now = x.now();
      run_blocking([&] { state.signals->signal_tokens_off(x.serving_group, now); });
    }
    co_return answer_from(x, std::move(upstream), answered_at);
  }
}

Task<HttpResponse> run_pipeline(const ProxyState& state, HttpRequest& request, ProxyRoute route,
                                std::optional<std::string> body);

// A Codex request on the automatic route: served as the group of the folder it works in, or
// passed on the agent's own sign-in when no group's folder holds it. The passthrough counts and
// records nothing.
Task<HttpResponse> automatic_route(const ProxyState& state, HttpRequest& request, ProxyRoute route) {
  const ProxyCells& cells = state.cells;
  std::optional<std::string> salt;
  {
    const std::shared_ptr<const PoolSalts> salts = cells.pool_salts->load();
    if (auto it = salts->find("_auto"); it != salts->end()) salt = it->second;
  }
  auto presented = request.headers.first("x-lanternwick-capability");
  const std::string capability = presented ? std::string(*presented) : std::string();
  if (capability.empty() || !secrets_equal(capability, pool_digest_name(state.token, "_auto", salt))) {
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
  std::optional<std::string> body;
  if (auto refusal = take_body(co_await request.read_body(kRequestBodyLimit, kBodyTime), body)) {
    co_return std::move(*refusal);
  }

  std::optional<std::string> group;
  if (auto folders = cells.codex_folder_groups->load(); *folders) {
    if (auto working = working_folder_from_body(*body)) group = pool_for_folder(**folders, *working);
  }
  if (group) {
    HttpRequest inner = request;
    inner.headers.remove("authorization");
    inner.headers.remove("chatgpt-account-id");
    inner.headers.remove("x-lanternwick-capability");
    inner.headers.add("authorization", "Bearer " + state.token);
    inner.params = {{"provider", "codex"}, {"pool", *group}, {"operation", "responses"}};
    // Named before the call: a temporary argument of a coroutine call inside co_await is
    // destroyed twice by GCC 12.
    ProxyRoute inner_route{"codex", *group, "responses", std::nullopt};
    auto answer = co_await run_pipeline(state, inner, std::move(inner_route), std::move(body));
    co_return answer;
  }

  auto slot = cells.request_slots->try_take();
  if (!slot) co_return proxy_error_answer(503, proxy_message::kBusy);
  note_request_time(cells, state.store->clock().unix_now_secs());
  request.mark_connection();
  ClientRequest upstream_request;
  upstream_request.method = "POST";
  upstream_request.url = request.headers.count("chatgpt-account-id") ? codex_sign_in_url(state.bases.chatgpt_base)
                                                                       : state.bases.openai_base + "/v1/responses";
  upstream_request.headers = passthrough_headers(request.headers);
  upstream_request.body = std::move(*body);
  auto raced = co_await open_unless_agent_leaves(*state.client, std::move(upstream_request), &request);
  if (!raced) co_return HttpResponse::none();
  if (!raced->ok()) co_return proxy_error_answer(502, proxy_message::kConnectionFailed);
  std::unique_ptr<ResponseStream> upstream = std::move(**raced);
  const int status = upstream->status();
  if (status >= 300 && status <= 399) co_return proxy_error_answer(502, proxy_message::kRedirectRefused);
  HttpResponse answer;
  answer.status = status;
  auto headers = answer_headers_for_agent(upstream->headers());
  if (!headers) co_return proxy_error_answer(502, kProviderResponseInvalid);
  answer.headers = std::move(*headers);
  answer.stream = std::make_shared<ProviderStream>(std::move(upstream), std::move(*slot));
  answer.head_with_first_frame = body_follows_head(answer.headers);
  co_return answer;
}

}  // namespace

Task<HttpResponse> handle_proxy_request(const ProxyState& state, HttpRequest& request, ProxyRoute route) {
  return run_pipeline(state, request, std::move(route), std::nullopt);
}

namespace {

// The proxy's own refusals before a request's route is looked at: a browser or a foreign name, an
// upgrade, or no store.
std::optional<HttpResponse> local_refusal(const ProxyState& state, const HttpRequest& request) {
  if (!check_local_origin(request, state.address)) return proxy_error_answer(403, proxy_message::kLocalClientsOnly);
  if (request.headers.count("upgrade") != 0) return proxy_error_answer(501, proxy_message::kUpgrade);
  if (!state.store) return proxy_error_answer(503, gate_message::kStoreUnreadable);
  return std::nullopt;
}

// Admission, the restart and the request slot: a refusal, or nothing when the request goes on.
std::optional<HttpResponse> admit(Exchange& x) {
  const ProxyCells& cells = x.state.cells;
  AdmissionInputs inputs;
  inputs.token = x.state.token;
  inputs.agents_name = x.state.agents_name;
  inputs.cells = &cells;
  if (LoopChoiceCache* cache = x.state.choice_cache ? x.state.choice_cache->here() : nullptr) {
    inputs.pool_salts = &cache->pool_salts.read(*cells.pool_salts);
    inputs.pool_capabilities = &cache->pool_capabilities.read(*cells.pool_capabilities);
    inputs.launch_capabilities = &cache->launch_capabilities.read(*cells.launch_capabilities);
  }
  const int64_t now = x.now();
  inputs.now = now;
  inputs.provider = x.route.provider;
  inputs.pool = x.route.pool;
  inputs.operation = x.route.operation;
  if (x.route.account) inputs.account_id = *x.route.account;
  if (x.http.query) inputs.query = *x.http.query;
  inputs.headers = &x.http.headers;
  auto admission = admit_request(inputs);
  if (auto* refusal = std::get_if<Refusal>(&admission)) return refusal_answer(*refusal);
  x.admitted = std::move(std::get<AdmittedRequest>(admission));
  x.provider = x.admitted.provider == "claude" ? Provider::claude : Provider::codex;

  if (cells.restarting->load()) {
    Refusal refusal{503, proxy_message::kRestarting, {}};
    refusal.headers.add("retry-after", "5");
    return refusal_answer(refusal);
  }
  auto slot = cells.request_slots->try_take();
  if (!slot) return proxy_error_answer(503, proxy_message::kBusy);
  note_request_time(cells, now);
  x.slot = std::move(*slot);
  x.http.mark_connection();
  return std::nullopt;
}

// The account choice for the request's `group`: an answer when the request ends here; otherwise
// `found` tells whether `x.chosen` now holds the serving account.
std::optional<HttpResponse> choose_account(Exchange& x, const std::string& group, bool& found) {
  // The choice first from what this loop keeps: the group's selected account with its kept
  // credential, when the gate reads nothing but the `Snapshot`.
  LoopChoiceCache* cache = x.state.choice_cache ? x.state.choice_cache->here() : nullptr;
  if (cache) x.snapshot = cache->snapshot();
  std::shared_ptr<const AccountWithCredential> chosen;
  if (x.route.account) {
    if (x.snapshot) {
      const Account* account = find_account(*x.snapshot, *x.route.account);
      if (!account || account->provider != x.provider) {
        return proxy_error_answer(409, proxy_message::kIsolatedAccountUnavailable);
      }
      auto serving = serving_account(cache, x.store(), *account);
      if (!serving.ok()) return proxy_error_answer(409, proxy_message::kIsolatedAccountUnavailable);
      chosen = std::move(*serving);
    } else {
      auto routed = run_blocking(
          [&] { return account_with_credential(x.store(), x.provider, std::string(*x.route.account)); });
      if (!routed.ok()) return proxy_error_answer(409, proxy_message::kIsolatedAccountUnavailable);
      chosen = std::make_shared<const AccountWithCredential>(std::move(*routed));
    }
  } else {
    // A kept `Snapshot` comes from this loop's cache, which works the group's record out once.
    if (x.snapshot && group_gate_open(*x.snapshot, group)) {
      if (const Account* account = cache->selected_record(x.provider, group)) {
        if (auto serving = serving_account(cache, x.store(), *account); serving.ok()) chosen = std::move(*serving);
      }
    }
    if (!chosen) {
      // The group's gate, then the account choice with the rotation's fallback, in one bridged
      // step.
      GateResult verdict;
      const int64_t now = x.now();
      auto picked = run_blocking([&]() -> std::optional<AccountWithCredential> {
        verdict = x.gate_in_step(group);
        if (!verdict.allows()) return std::nullopt;
        return choose_pool_account(x.store(), x.provider, group, x.admitted.pool_credential,
                                   x.admitted.chat_completions, now);
      });
      if (!verdict.allows()) return gate_refusal(verdict);
      if (picked) chosen = std::make_shared<const AccountWithCredential>(std::move(*picked));
    }
  }
  found = chosen != nullptr;
  if (chosen) x.chosen = std::move(chosen);
  return std::nullopt;
}

// The answer when no account of the group serves and the token step did not either.
HttpResponse no_usable_account(Exchange& x, const std::string& group) {
  if (x.admitted.pool_credential) {
    const int64_t now = x.now();
    run_blocking([&] { x.state.signals->signal_refused(group, now); });
  }
  return proxy_error_answer(409, proxy_message::kNoUsableAccount);
}

// What follows the choice for the request's `group` before its body is read: the gate of the
// serving account's own group and the account kind's rules. A refusal, or nothing when the
// request goes on.
std::optional<HttpResponse> check_account(Exchange& x, const std::string& group) {
  const bool pool_route = !x.route.account;
  if (x.chosen->account.pool != group || !pool_route) {
    GateResult verdict = x.gate_for_account_group(x.chosen->account.pool);
    if (!verdict.allows()) return gate_refusal(verdict);
  }
  x.serving_group = pool_route ? group : x.chosen->account.pool;
  if (x.admitted.agents_only && subscription(x.chosen->account.kind)) {
    return proxy_error_answer(403, proxy_message::kAgentsNeedApiKey);
  }
  if (x.admitted.chat_completions && subscription(x.chosen->account.kind)) {
    return proxy_error_answer(404, proxy_message::kChatCompletionsNeedApiKey);
  }
  return std::nullopt;
}

// The intake of a request whose body is read (client, folder, session, group mismatch) and the
// protection of protected sessions. A refusal, or nothing when the request goes on.
std::optional<HttpResponse> take_in(Exchange& x) {
  const ProxyState& state = x.state;
  const HttpRequest& request = x.http;
  const bool pool_route = !x.route.account;
  x.client = client_from_user_agent(header_text(request.headers, "user-agent"));
  // The bindings as this loop keeps them, read only here: a bridged step below may let another
  // request of this loop load newer ones in their place.
  LoopChoiceCache* cache = state.choice_cache ? state.choice_cache->here() : nullptr;
  const SharedCell<FolderBindings>& bindings_cell = *state.cells.folder_bindings;
  std::shared_ptr<const FolderBindings> held;
  const FolderBindings& bindings =
      kept_or_loaded(cache ? &cache->folder_bindings.read(bindings_cell) : nullptr, bindings_cell, held);
  // The body is searched for its working folder once: it may be a mebibyte of conversation.
  const std::optional<std::string> working = working_folder_from_text(*x.body);
  x.folder = request_folder(bindings, x.admitted.capability, x.admitted.bearer, working);
  x.session = session_id_from_headers(request.headers);
  const bool folder_mismatch = folder_lacks_group(bindings, working, x.serving_group);
  std::optional<std::string> launch_header;
  if (auto value = header_text(request.headers, "x-lanternwick-launch-group")) {
    const std::string_view trimmed = trim_blanks(*value);
    if (!trimmed.empty() && trimmed != x.serving_group) launch_header = std::string(trimmed);
  }
  if (folder_mismatch || launch_header) {
    state.tallies->count_mismatch(x.view_for(x.chosen->account.id));
  }
  if (launch_header) {
    const bool charges = run_blocking([&] {
      return group_charges_tokens(x.store(), *launch_header).value_or(true) ||
             group_charges_tokens(x.store(), x.serving_group).value_or(true);
    });
    if (charges) {
      x.count_answer(x.chosen->account.id, 0);
      return proxy_error_answer(403, proxy_message::kMixedGroups);
    }
  }

  // Protection of protected sessions.
  if (x.admitted.pool_credential && pool_route) {
    x.protected_session = is_protected_folder(x.folder.value_or(""));
    if (!x.protected_session) x.protected_session = working && is_protected_folder(*working);
    if (x.protected_session) {
      const int64_t now = x.now();
      auto kept = run_blocking([&] {
        return protected_account_for_group(
            x.store(), x.provider, x.serving_group, x.chosen->account.id, x.admitted.chat_completions,
            x.chosen->account.kind, now, [&](const std::string& own_group) {
              return same_group_or_gate_allows(x.serving_group, own_group, *state.token_gate, now);
            });
      });
      if (kept) x.chosen = std::make_shared<const AccountWithCredential>(std::move(*kept));
    }
  }
  return std::nullopt;
}

// A request from the proxy's own refusals to its answer: the automatic route's, or one of a
// group's or an account's route. `body` is set when the automatic route has read it already.
Task<HttpResponse> run_pipeline(const ProxyState& state, HttpRequest& request, ProxyRoute route,
                                std::optional<std::string> body) {
  if (auto refusal = local_refusal(state, request)) co_return std::move(*refusal);
  if (route.provider == "codex" && route.pool == "_auto" && !route.account) {
    co_return co_await automatic_route(state, request, std::move(route));
  }
  Exchange x(state, request, route);
  if (body) x.body = std::make_shared<const std::string>(std::move(*body));
  // One answer slot for every step that may end the request, so the frame holds one.
  std::optional<HttpResponse> answer = admit(x);
  if (answer) co_return std::move(*answer);

  // The refusals that need no body come before it is read: the gate, the account choice and the
  // account's own rules.
  const std::string& group = x.admitted.group;
  bool found = false;
  answer = choose_account(x, group, found);
  if (answer) co_return std::move(*answer);
  if (!found) {
    x.client = client_from_user_agent(header_text(request.headers, "user-agent"));
    answer = co_await try_token_step(x, group);
    if (answer) co_return std::move(*answer);
    co_return no_usable_account(x, group);
  }
  answer = check_account(x, group);
  if (answer) co_return std::move(*answer);
  // The body is read once and shared by every step that sends it.
  if (!x.body) {
    std::optional<BodyRead> read = x.http.body_at_once(kRequestBodyLimit);
    if (!read) read.emplace(co_await x.http.read_body(kRequestBodyLimit, kBodyTime));
    answer = keep_body(x, std::move(*read));
    if (answer) co_return std::move(*answer);
  }
  answer = take_in(x);
  if (answer) co_return std::move(*answer);
  co_return co_await forward(x);
}

}  // namespace
}  // namespace lanternwick
