#include "proxy/request_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "async/blocking_pool.h"
#include "async/http/http_client.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/credential_renewal.h"
#include "core/credentials/digest_names.h"
#include "core/rules/group_table.h"
#include "core/tokens/day_spend.h"
#include "core/tokens/token_gate.h"
#include "core/statistics/tally.h"
#include "proxy/proxy_server.h"
#include "proxy/request_admission.h"
#include "tests/support/fake_provider.h"
#include "tests/support/never_alive.h"
#include "tests/support/store_fixture.h"
#include "tests/proxy/proxy_pipeline_fixture.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;
using testing::FakeProvider;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST_F(ProxyPipelineTest, SwapsTheAgentsCredentialsForTheAccountsAndFiltersBothWays) {
  add_account("one", "sk-ant-oat01-account-one", true);
  start();
  auto answer = FakeAnswer::json(200, R"({"ok":true})");
  answer.headers.add("set-cookie", "a=b");
  answer.headers.add("anthropic-ratelimit-unified-5h-utilization", "0.4");
  answer.headers.add("retry-after", "3");
  answer.headers.add("server", "fake");
  fake_->enqueue(answer);

  HttpHeaders headers = bearer(proxy_->token());
  headers.add("x-api-key", "agent-key");
  headers.add("x-lanternwick-capability", "cap");
  headers.add("x-lanternwick-launch-group", "default");
  headers.add("anthropic-beta", "tools-1");
  headers.add("cookie", "c=d");
  headers.add("x-stainless-os", "Linux");
  headers.add("user-agent", "claude-cli/2.0");
  auto response = post("/claude/default/v1/messages?beta=true", headers, R"({"model":"m"})");
  ASSERT_TRUE(response.ok()) << response.failure().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->headers.count("set-cookie"), 0u);
  EXPECT_EQ(response->headers.count("server"), 0u);
  EXPECT_EQ(response->headers.first("anthropic-ratelimit-unified-5h-utilization"), "0.4");
  EXPECT_EQ(response->headers.first("retry-after"), "3");

  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& sent = received[0];
  EXPECT_EQ(sent.target, "/v1/messages?beta=true");
  EXPECT_EQ(sent.body, R"({"model":"m"})");
  EXPECT_EQ(sent.headers.values("authorization"), std::vector<std::string_view>{"Bearer sk-ant-oat01-account-one"});
  EXPECT_EQ(sent.headers.first("anthropic-beta"), "tools-1,oauth-2025-04-20");
  EXPECT_EQ(sent.headers.first("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.headers.first("x-stainless-os"), "Linux");
  EXPECT_EQ(sent.headers.first("content-type"), "application/json");
  for (const auto& field : sent.headers.fields()) {
    EXPECT_EQ(field.value.find(proxy_->token()), std::string::npos) << field.name;
    EXPECT_NE(field.name.rfind("x-lanternwick-", 0), 0u) << field.name;
    EXPECT_NE(field.name, "x-api-key");
    EXPECT_NE(field.name, "cookie");
  }

  auto tallies = proxy_->tallies()->take();
  ASSERT_EQ(tallies.size(), 1u);
  EXPECT_EQ(tallies.begin()->second.ok, 1u);
  auto key = split_tab_fields(tallies.begin()->first);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->pool, "default");
  EXPECT_EQ(key->client, "claude-code");
}


// Each Claude answer's rate-limit reading is the account's usage by the time its answer reaches
// the agent, the second of two in one second too.
TEST_F(ProxyPipelineTest, EachAnswersUsageReadingIsStoredBeforeTheAgentHasTheAnswer) {
  add_account("one", "sk-ant-oat01-account-one", true);
  start();
  for (auto [utilization, percent] : {std::pair{"0.4", 40}, std::pair{"0.6", 60}}) {
    auto answer = FakeAnswer::json(200, R"({"ok":true})");
    answer.headers.add("anthropic-ratelimit-unified-5h-utilization", utilization);
    fake_->enqueue(answer);
    HttpHeaders headers = bearer(proxy_->token());
    headers.add("x-lanternwick-launch-group", "default");
    auto response = post("/claude/default/v1/messages", headers, R"({"model":"m"})");
    ASSERT_TRUE(response.ok()) << response.failure().message;
    ASSERT_EQ(response->status, 200);
    const std::optional<Usage> usage = current().accounts.at(0).usage;
    ASSERT_TRUE(usage.has_value()) << utilization;
    EXPECT_EQ(usage->used_percent, percent);
  }
}

// A stop past its timeout does not leave a request still waiting on its provider: when it
// returns, the exchange has ended and the request's slot is free again.
TEST_F(ProxyPipelineTest, AStopPastItsTimeoutEndsTheExchangeStillWaitingOnItsProvider) {
  add_account("one", "sk-ant-oat01-account-one", true);
  start();
  auto held = std::make_shared<AsyncGate>();
  FakeAnswer answer = FakeAnswer::json(200, R"({"ok":true})");
  answer.hold = held;
  fake_->enqueue(answer);
  auto agent = std::async(std::launch::async, [&] {
    HttpHeaders headers = bearer(proxy_->token());
    headers.add("x-lanternwick-launch-group", "default");
    return post("/claude/default/v1/messages", headers, R"({"model":"m"})");
  });
  while (fake_->requests().empty()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(proxy_->cells().request_slots->available(), kRequestSlots - 1);

  EXPECT_FALSE(runtime_->block_on(stop_proxy_server(*proxy_, 10ms)));
  EXPECT_EQ(proxy_->cells().request_slots->available(), kRequestSlots) << "the exchange outlived the stop";
  held->open();
  EXPECT_FALSE(agent.get().ok());  // closed unanswered, the provider's late answer not relayed
}

TEST_F(ProxyPipelineTest, RefusesBeforeAnyAccountIsChosen) {
  const Account one = add_account("one", "sk-ant-oat01-one", true);
  start();
  const std::string token = proxy_->token();
  const std::string port = std::to_string(proxy_->port());
  proxy_->cells().launch_capabilities->store({{"default", {{"launch-cap", "Other_Group"}}}});
  struct Case {
    std::string name, path;
    HttpHeaders headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no credential", "/claude/default/v1/messages", {}, 401, proxy_message::kCapabilityRequired},
      {"unknown capability", "/claude/default/v1/messages", {{"x-lanternwick-capability", "nope"}}, 401,
       proxy_message::kFolderNotInGroup},
      {"empty bearer", "/claude/default/v1/messages", {{"authorization", "Bearer "}}, 401,
       proxy_message::kCapabilityRequired},
      {"host by name", "/claude/default/v1/messages", {{"authorization", "Bearer " + token}, {"host", "localhost:" + port}},
       403, proxy_message::kLocalClientsOnly},
      {"origin", "/claude/default/v1/messages", {{"authorization", "Bearer " + token}, {"origin", "http://x"}}, 403,
       proxy_message::kLocalClientsOnly},
      {"upgrade", "/claude/default/v1/messages", {{"authorization", "Bearer " + token}, {"upgrade", "websocket"}}, 501,
       proxy_message::kUpgrade},
      {"other query", "/claude/default/v1/messages?beta=false", {{"authorization", "Bearer " + token}}, 400,
       proxy_message::kInvalidRoute},
      {"query on codex", "/codex/default/v1/responses?beta=true", {{"authorization", "Bearer " + token}}, 400,
       proxy_message::kInvalidRoute},
      {"group name", "/claude/Default/v1/messages", {{"authorization", "Bearer " + token}}, 400,
       proxy_message::kInvalidRoute},
      {"launch group name", "/claude/default/v1/messages", {{"x-lanternwick-capability", "launch-cap"}}, 400,
       proxy_message::kInvalidRoute},
      {"operation", "/codex/default/v1/messages", {{"authorization", "Bearer " + token}}, 404,
       proxy_message::kUnsupportedOperation},
      {"token on an account route", "/claude/default/account/" + one.id + "/v1/messages",
       {{"authorization", "Bearer " + token}}, 401, proxy_message::kCapabilityRequired},
  };
  for (const auto& c : cases) {
    auto response = post(c.path, c.headers);
    ASSERT_TRUE(response.ok()) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, error_body(c.message)) << c.name;
  }

  // Paths and methods outside the routes get the router's own answers.
  ClientRequest get;
  get.url = url("/claude/default/v1/messages");
  get.headers = bearer(token);
  EXPECT_EQ(runtime_->block_on(client_->send(get))->status, 405);
  EXPECT_EQ(post("/claude/default/v2/messages", bearer(token))->status, 404);

  proxy_->cells().restarting->store(true);
  auto restarting = post("/claude/default/v1/messages", bearer(token));
  ASSERT_TRUE(restarting.ok());
  EXPECT_EQ(restarting->status, 503);
  EXPECT_EQ(restarting->headers.first("retry-after"), "5");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyPipelineTest, GroupCapabilitiesAndTheAccountRouteAdmit) {
  const Account one = add_account("one", "sk-ant-oat01-one", true);
  start();
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  const std::string token = proxy_->token();
  const ProxyCells& cells = proxy_->cells();
  cells.pool_salts->store(PoolSalts{{"default", "salt-1"}});
  const std::string group_name = pool_digest_name(token, "default", std::string("salt-1"));
  cells.pool_capabilities->store({{"default", {"further-cap"}}});

  EXPECT_EQ(post("/claude/default/v1/messages", {{"x-lanternwick-capability", group_name}})->status, 200);
  EXPECT_EQ(post("/claude/default/v1/messages", bearer(pool_digest_name(token, "default", std::nullopt)))->status, 401);
  cells.legacy_until->store(clock_.unix_now_secs());
  EXPECT_EQ(post("/claude/default/v1/messages", {{"x-lanternwick-capability", group_name}})->status, 401);
  EXPECT_EQ(post("/claude/default/v1/messages", {{"x-lanternwick-capability", "further-cap"}})->status, 200);
  const std::string account_path = "/claude/default/account/" + one.id + "/v1/messages";
  EXPECT_EQ(post(account_path, bearer(account_digest_name(token, one.id)))->status, 200);
  EXPECT_EQ(post("/claude/default/account/other/v1/messages", bearer(account_digest_name(token, "other")))->status,
            409);
}

TEST_F(ProxyPipelineTest, ARateLimitFailsOverOnceToAnotherAccountOfTheGroup) {
  const Account one = add_account("one", "sk-ant-oat01-one", true);
  const Account two = add_account("two", "sk-ant-oat01-two", false);
  start();
  auto limited = FakeAnswer::json(429, R"({"error":"limited"})");
  limited.headers.add("retry-after", "40");
  fake_->enqueue(limited);
  fake_->enqueue(FakeAnswer::json(200, R"({"from":"two"})"));

  auto response = post("/claude/default/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"from":"two"})");
  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].headers.first("authorization"), "Bearer sk-ant-oat01-one");
  EXPECT_EQ(received[1].headers.first("authorization"), "Bearer sk-ant-oat01-two");
  EXPECT_EQ(count_events("rate_limited"), 1u);
  EXPECT_TRUE(store_->side().limited_accounts.copy().count(one.id));

  uint64_t limited_count = 0, ok_count = 0;
  for (const auto& [key, tally] : proxy_->tallies()->take()) {
    auto fields = split_tab_fields(key);
    if (fields->account == one.id) limited_count += tally.limited;
    if (fields->account == two.id) ok_count += tally.ok;
  }
  EXPECT_EQ(limited_count, 1u);
  EXPECT_EQ(ok_count, 1u);
}

// A protected session's failover moves its protection to the account that took over, and says so.
TEST_F(ProxyPipelineTest, AProtectedSessionsFailoverMovesItsProtectionWithAnEvent) {
  add_account("one", "sk-ant-oat01-one", true);
  const Account two = add_account("two", "sk-ant-oat01-two", false);
  start();
  fake_->enqueue(FakeAnswer::json(429, R"({"error":"limited"})"));
  fake_->enqueue(FakeAnswer::json(200, R"({"from":"two"})"));

  const std::string body = R"({"system":"<cwd>/home/a/@orvane/desktop/ceo</cwd>"})";
  auto response = post("/claude/default/v1/messages", bearer(proxy_->token()), body);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(store_->side().protected_routes.copy().at("claude:default").account_id, two.id);
  EXPECT_EQ(count_events("protected_on_limit"), 1u);
}

// Served off any runtime loop, the proxy keeps no account choice of its own: a request on an
// account's own route that comes while a change holds the store meets that change once it is
// committed, here the account removed.
TEST_F(ProxyPipelineTest, AnAccountRouteWaitsForTheChangeInProgressAndMeetsItsCommit) {
  add_account("one", "sk-ant-oat01-one", true);
  const Account two = add_account("two", "sk-ant-oat01-two", false);
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread serving([&io] { io.run(); });
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    if (proxy_) {
      (void)asio::co_spawn(io, stop_proxy_server(*proxy_, 2s), asio::use_future).get();
      proxy_.reset();
    }
    work.reset();
    serving.join();
  }};
  ProxyConfig config;
  config.claude_base = config.openai_base = config.chatgpt_base = fake_->base_url();
  config.store = store_;
  config.bind_retry_wait = 1ms;
  std::optional<Result<ProxyHandle>> started;
  asio::co_spawn(
      io, [&]() -> Task<void> { started.emplace(co_await start_proxy_server(std::move(config))); }, asio::use_future)
      .get();
  ASSERT_TRUE(started->ok()) << started->message();
  proxy_.emplace(std::move(**started));
  const auto& slots = *proxy_->cells().request_slots;
  const size_t free_slots = slots.available();

  std::future<HttpOutcome<ClientResponse>> answer;
  {
    auto guard = lock_store_writes(*store_);
    ASSERT_TRUE(guard.ok());
    Snapshot removed = clone_snapshot(guard->committed());
    std::erase_if(removed.accounts, [&](const Account& a) { return a.id == two.id; });
    answer = std::async(std::launch::async, [&] {
      return post("/claude/default/account/" + two.id + "/v1/messages",
                  bearer(account_digest_name(proxy_->token(), two.id)));
    });
    // The request is admitted (or already answered) before the change is committed.
    while (slots.available() == free_slots && answer.wait_for(0s) != std::future_status::ready) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(commit_snapshot(*guard, std::move(removed)).ok());
  }
  auto response = answer.get();
  ASSERT_TRUE(response.ok()) << response.failure().message;
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->body, error_body(proxy_message::kIsolatedAccountUnavailable));
  EXPECT_TRUE(fake_->requests().empty());
}

// Three accounts, so that a second failover would find one to go to.
TEST_F(ProxyPipelineTest, TheAccountRouteNeverFailsOverAndTheSecondLimitReachesTheAgent) {
  const Account one = add_account("one", "sk-ant-oat01-one", true);
  add_account("two", "sk-ant-oat01-two", false);
  add_account("three", "sk-ant-oat01-three", false);
  start();
  fake_->set_fallback(FakeAnswer::json(429, R"({"error":"limited"})"));

  auto isolated = post("/claude/default/account/" + one.id + "/v1/messages",
                       bearer(account_digest_name(proxy_->token(), one.id)));
  ASSERT_TRUE(isolated.ok());
  EXPECT_EQ(isolated->status, 429);
  EXPECT_EQ(fake_->requests().size(), 1u);
  const size_t events_before = events().size();

  auto pooled = post("/claude/default/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(pooled->status, 429);
  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 3u);  // one failover, then the limit reaches the agent
  EXPECT_EQ(received[1].headers.first("authorization"), "Bearer sk-ant-oat01-one");
  EXPECT_NE(received[2].headers.first("authorization"), "Bearer sk-ant-oat01-one");
  // Each account that answered the group's request with its limit has one event for it.
  std::map<std::string, int> limited_events;
  const auto after = events();
  for (size_t i = events_before; i < after.size(); ++i) {
    if (after[i].detail == "rate_limited") limited_events[after[i].account_id.value_or("")]++;
  }
  EXPECT_EQ(limited_events.size(), 2u);
  for (const auto& [account, n] : limited_events) EXPECT_EQ(n, 1) << account;
}

// Paid tokens after the group's only account hit its limit: the answer is counted under the
// request's folder and session, as the account's answer would have been.
TEST_F(ProxyPipelineTest, PaidTokensAfterALimitAreCountedUnderTheRequestsFolderAndSession) {
  const Account one = add_account("one", "sk-ant-oat01-one", true);
  allow_paid_tokens();
  start();
  FolderBindings bindings;
  bindings.folders = {"/work/app"};
  proxy_->cells().folder_bindings->store(bindings);
  fake_->enqueue("POST", "/v1/messages", FakeAnswer::json(429, R"({"error":"limited"})"));
  fake_->enqueue("POST", "/openrouter/v1/messages", FakeAnswer::json(200, R"({"type":"message"})"));

  HttpHeaders headers = bearer(proxy_->token());
  headers.add("x-claude-code-session-id", "session-1");
  auto response = post("/claude/default/v1/messages", headers,
                       R"({"model":"claude-opus-4-1","max_tokens":10,"system":"<cwd>/work/app/src</cwd>"})");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->requests()[1].target, "/openrouter/v1/messages");

  std::map<std::string, std::pair<std::string, std::string>> counted;  // account -> folder, session
  for (const auto& [key, tally] : proxy_->tallies()->take()) {
    auto fields = split_tab_fields(key);
    ASSERT_TRUE(fields);
    counted[fields->account] = {fields->folder, fields->session};
  }
  const std::pair<std::string, std::string> request_key{"/work/app", "session-1"};
  EXPECT_EQ(counted[one.id], request_key);
  EXPECT_EQ(counted["openrouter"], request_key);
}

TEST_F(ProxyPipelineTest, NothingIsSentAgainAfterAServerErrorOrARedirect) {
  add_account("one", "sk-ant-oat01-one", true);
  add_account("two", "sk-ant-oat01-two", false);
  start();
  fake_->enqueue(FakeAnswer::json(503, R"({"error":"overloaded"})"));
  auto overloaded = post("/claude/default/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(overloaded.ok());
  EXPECT_EQ(overloaded->status, 503);
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(count_events("upstream_error"), 1u);

  auto redirect = FakeAnswer::json(302, "");
  redirect.headers.add("location", "http://elsewhere/");
  fake_->enqueue(redirect);
  auto redirected = post("/claude/default/v1/messages", bearer(proxy_->token()));
  EXPECT_EQ(redirected->status, 502);
  EXPECT_EQ(redirected->body, error_body(proxy_message::kRedirectRefused));
}

TEST_F(ProxyPipelineTest, AConnectionRefusedIsAnsweredOnceAsUnreachable) {
  add_account("one", "sk-ant-oat01-one", true);
  add_account("two", "sk-ant-oat01-two", false);
  const testing::RefusingPort refusing;  // nobody listens at the provider's address
  start({}, "http://" + refusing.address());
  auto unreachable = post("/claude/default/v1/messages", bearer(proxy_->token()));
  ASSERT_TRUE(unreachable.ok());
  EXPECT_EQ(unreachable->status, 502);
  EXPECT_EQ(unreachable->body, error_body(proxy_message::kConnectionFailed));
  EXPECT_EQ(count_events("network_error"), 1u);
}

// An event stream reaches the agent as it comes: its head before the provider's first event (the
// agent is never kept without an answer while the provider thinks), each event before the next.
TEST_F(ProxyPipelineTest, AnswersStreamFrameByFrame) {
  add_account("one", "sk-ant-oat01-one", true);
  start();
  std::promise<void> head_seen, first_seen;
  std::shared_future<void> waits[] = {head_seen.get_future().share(), first_seen.get_future().share()};
  auto in_order = std::make_shared<std::atomic<int>>(0);
  FakeAnswer answer = FakeAnswer::events({}, 0ms);
  size_t sent = 0;
  answer.generate = [waits, in_order, sent]() mutable -> std::optional<std::string> {
    if (sent == 2) return std::nullopt;
    if (waits[sent].wait_for(60s) == std::future_status::ready) ++*in_order;
    return std::string(++sent == 1 ? "data: one\n\n" : "data: two\n\n");
  };
  fake_->enqueue(answer);

  ClientRequest request;
  request.method = "POST";
  request.url = url("/claude/default/v1/messages");
  request.headers = bearer(proxy_->token());
  request.body = "{}";
  auto outcome = runtime_->block_on([&]() -> Task<std::string> {
    auto opened = co_await client_->open(std::move(request));
    if (!opened.ok()) co_return "open failed";
    head_seen.set_value();
    std::string seen;
    while (true) {
      auto frame = co_await (*opened)->next();
      if (!frame.ok() || frame->empty()) break;
      append_frame(seen, *frame);
      if (seen.find("data: one") != std::string::npos && seen.find("two") == std::string::npos) {
        first_seen.set_value();
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(in_order->load(), 2) << "the head came before the first event and the first before the last";
  EXPECT_EQ(outcome, "data: one\n\ndata: two\n\n");
}

// The whole request as the upstream received it: its head, then as many body bytes as its
// content-length names.
std::string read_whole_request(boost::asio::ip::tcp::socket& socket) {
  std::string sent;
  std::array<char, 4096> chunk;
  while (true) {
    const size_t head_end = sent.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = ascii_lower(sent.substr(0, head_end));
      const size_t field = head.find("content-length: ");
      const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
      if (sent.size() >= head_end + 4 + length) return sent;
    }
    sent.append(chunk.data(), socket.read_some(boost::asio::buffer(chunk)));
  }
}

// Every road to a provider (a group's account, paid tokens through OpenRouter, Codex's own
// sign-in) lets its upstream connection go at once when the agent leaves before the answer's
// head, rather than when its read limit strikes.
TEST_F(ProxyPipelineTest, AnAgentThatLeavesBeforeTheAnswerBeginsEndsTheUpstreamExchange) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string path;
    std::string headers;  // beside the host, content type and length
    std::string body;
  };
  const std::vector<Case> cases = {
      {"paid tokens when no account serves", [&] { allow_paid_tokens(); }, "/claude/default/v1/messages", "authorization: Bearer {token}\r\n",
       R"({"model":"claude-opus-4-1","max_tokens":10})"},
      {"Codex's own sign-in", [] {}, "/codex/_auto/v1/responses",
       "x-lanternwick-capability: {auto}\r\nauthorization: Bearer agent-own\r\n", R"({"input":"x"})"},
      {"the group's account", [&] { add_account("one", "sk-ant-oat01-one", true); }, "/claude/default/v1/messages",
       "authorization: Bearer {token}\r\n", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // An upstream that takes the request and never answers.
    asio::io_context io;
    asio::ip::tcp::acceptor upstream(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    start({}, "http://127.0.0.1:" + std::to_string(upstream.local_endpoint().port()));
    std::string headers = c.headers;
    for (auto [name, value] : {std::pair<std::string, std::string>{"{token}", proxy_->token()},
                               {"{auto}", pool_digest_name(proxy_->token(), "_auto", std::nullopt)}}) {
      if (auto at = headers.find(name); at != std::string::npos) headers.replace(at, name.size(), value);
    }

    asio::ip::tcp::socket agent(io);
    agent.connect({asio::ip::make_address_v4("127.0.0.1"), proxy_->port()});
    asio::write(agent, asio::buffer("POST " + c.path + " HTTP/1.1\r\nHost: " + proxy_->address() + "\r\n" + headers +
                                    "content-type: application/json\r\ncontent-length: " +
                                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    asio::ip::tcp::socket exchange = upstream.accept();
    read_whole_request(exchange);
    agent.close();

    auto ended = std::async(std::launch::async, [&] {
      std::array<char, 4096> chunk;
      boost::system::error_code ec;
      while (!ec) exchange.read_some(asio::buffer(chunk), ec);
      return ec;
    });
    const bool closed = ended.wait_for(20s) == std::future_status::ready;
    if (!closed) exchange.shutdown(asio::ip::tcp::socket::shutdown_both);
    EXPECT_TRUE(closed);
    EXPECT_EQ(ended.get(), asio::error::eof);
  }
}

// One loop serves the proxy and its client, so every request meets what the one loop kept.
class OneLoopPipelineTest : public ProxyPipelineTest {
 protected:
  OneLoopPipelineTest() : ProxyPipelineTest(1) {}

  void SetUp() override { prepare(); }

  // "one", selected, with a sign-in renewable with "refresh-one" that expires in an hour; "two"
  // beside it; the proxy started.
  void prepare() {
    one_ = add_account("one", "sk-ant-oat01-one", true);
    two_ = add_account("two", "sk-ant-oat01-two", false);
    Credential expiring = testing::sign_in("sk-ant-oat01-one", clock_.unix_now_secs() + 3600);
    expiring.refresh_token = "refresh-one";
    ASSERT_TRUE(store_credential(store_->credentials(), one_.id, expiring).ok());
    start();
    fake_->set_fallback(FakeAnswer::json(200, "{}"));
  }

  // The bearer the provider saw for one request on `path`, or the proxy's refusal status.
  std::string bearer_sent(const std::string& path, const std::string& secret) {
    const size_t before = fake_->requests().size();
    auto response = post(path, bearer(secret));
    if (!response.ok()) return "no answer";
    auto received = fake_->requests();
    if (received.size() == before) return "refused " + std::to_string(response->status);
    return std::string(received.back().headers.first("authorization").value_or("none"));
  }
  std::string pool_bearer() { return bearer_sent("/claude/default/v1/messages", proxy_->token()); }
  std::string own_route_bearer() {
    return bearer_sent("/claude/default/account/" + one_.id + "/v1/messages",
                       account_digest_name(proxy_->token(), one_.id));
  }

  Account one_, two_;
};

TEST_F(OneLoopPipelineTest, TheNextRequestAfterAChangeUsesWhatTheChangeCommitted) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string pool_route;  // what the next request on the group's route sends or gets
    std::string own_route;   // the same on the account's own route
  };
  auto renewed = [] {
    Credential c = testing::sign_in("sk-ant-oat01-one-renewed", 1'700'000'000 + 7200);
    c.refresh_token = "refresh-one-again";
    return c;
  };
  const std::vector<Case> cases = {
      {"renewed by the monitor",
       [&] {
         ASSERT_TRUE(update_account_credential(*store_, Provider::claude, "refresh-one", renewed()).ok());
       },
       "Bearer sk-ant-oat01-one-renewed", "Bearer sk-ant-oat01-one-renewed"},
      {"signed in again",
       [&] {
         ASSERT_TRUE(store_credential(store_->credentials(), one_.id, testing::sign_in("sk-ant-oat01-new")).ok());
       },
       "Bearer sk-ant-oat01-new", "Bearer sk-ant-oat01-new"},
      {"turned off",
       [&] { ASSERT_TRUE(edit_account(*store_, one_.id, std::nullopt, false).ok()); },
       "Bearer sk-ant-oat01-two", "refused 409"},
      {"removed",
       [&] {  // a selected account is not removed: another is selected first, and "one" serves meanwhile
         ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", two_.id, std::nullopt,
                                         std::nullopt, true)
                         .ok());
         ASSERT_EQ(own_route_bearer(), "Bearer sk-ant-oat01-one");
         ASSERT_TRUE(remove_account_record(*store_, one_.id).ok());
       },
       "Bearer sk-ant-oat01-two", "refused 409"},
      {"another account selected",
       [&] {
         ASSERT_TRUE(select_pool_account(*store_, Provider::claude, "default", two_.id, std::nullopt,
                                         std::nullopt, true)
                         .ok());
       },
       "Bearer sk-ant-oat01-two", "Bearer sk-ant-oat01-one"},
      {"its sign-in expired, nothing committed",
       [&] { clock_.advance(std::chrono::hours(2)); },
       "Bearer sk-ant-oat01-two", "refused 409"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {  // each case with a fresh data folder, store and proxy
      runtime_->block_on(stop_proxy_server(*proxy_, 2s));
      proxy_.reset();
      folder_ = dir_.path() / c.name;
      std::filesystem::create_directory(folder_);
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
      vault_ = std::make_shared<testing::SwitchableStorage>();
      clock_.set_unix_secs(1'700'000'000);
      open();
      prepare();
    }
    for (int warm = 0; warm < 2; ++warm) {
      ASSERT_EQ(pool_bearer(), "Bearer sk-ant-oat01-one");
      ASSERT_EQ(own_route_bearer(), "Bearer sk-ant-oat01-one");
    }
    c.change();
    EXPECT_EQ(pool_bearer(), c.pool_route);
    EXPECT_EQ(own_route_bearer(), c.own_route);
  }
}

// The loop keeps an account with its credential; a request after a change of the account's record
// alone (here its group) meets the changed record, not the one kept with the credential.
TEST_F(OneLoopPipelineTest, AKeptAccountServesWithItsChangedRecord) {
  auto two_route_bearer = [&] {
    return bearer_sent("/claude/default/account/" + two_.id + "/v1/messages",
                       account_digest_name(proxy_->token(), two_.id));
  };
  for (int warm = 0; warm < 2; ++warm) ASSERT_EQ(two_route_bearer(), "Bearer sk-ant-oat01-two");
  (void)proxy_->tallies()->take();
  const Status moved = change([&](Snapshot& s) {
    s.projects.push_back(Project{.pool = "team", .name = "Team", .folders = {"/src/team"}, .created_at = 1});
    for (Account& account : s.accounts) {
      if (account.id == two_.id) account.pool = "team";
    }
  });
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(two_route_bearer(), "Bearer sk-ant-oat01-two");
  const TallyBatch tallies = proxy_->tallies()->take();
  ASSERT_EQ(tallies.size(), 1u);
  auto key = split_tab_fields(tallies.begin()->first);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->pool, "team");
}

// A loop keeps the cells' tables it read; the next request after a table was replaced meets the
// new one: a capability taken away no longer admits, and a folder bound anew is the one counted.
TEST_F(OneLoopPipelineTest, TheNextRequestAfterACellIsReplacedMeetsItsNewTable) {
  const ProxyCells& cells = proxy_->cells();
  auto capability = [](const std::string& text) { return HttpHeaders{{"x-lanternwick-capability", text}}; };
  auto counted_folder = [&] {
    auto answer = post("/claude/default/v1/messages", bearer(proxy_->token()));
    if (!answer.ok() || answer->status != 200) return std::string("not served");
    const TallyBatch tallies = proxy_->tallies()->take();
    if (tallies.size() != 1) return std::string("tallies: ") + std::to_string(tallies.size());
    auto key = split_tab_fields(tallies.begin()->first);
    return key ? key->folder : std::string("no key");
  };
  cells.pool_capabilities->store({{"default", {"cap-1"}}});
  cells.folder_bindings->store(FolderBindings{.folder_of = {{proxy_->token(), "/src/a"}}});
  for (int warm = 0; warm < 2; ++warm) {
    ASSERT_EQ(post("/claude/default/v1/messages", capability("cap-1"))->status, 200);
    (void)proxy_->tallies()->take();
    ASSERT_EQ(counted_folder(), "/src/a");
  }
  cells.pool_capabilities->store({{"default", {"cap-2"}}});
  cells.folder_bindings->store(FolderBindings{.folder_of = {{proxy_->token(), "/src/b"}}});
  EXPECT_EQ(post("/claude/default/v1/messages", capability("cap-1"))->status, 401);
  EXPECT_EQ(post("/claude/default/v1/messages", capability("cap-2"))->status, 200);
  (void)proxy_->tallies()->take();
  EXPECT_EQ(counted_folder(), "/src/b");
}

// On one loop every request meets what that loop kept of the group names made from the token,
// so a name made with a salt the group no longer has must stop admitting at once.
TEST_F(OneLoopPipelineTest, AGroupNameMadeFromTheTokenFollowsTheGroupsSalt) {
  const std::string token = proxy_->token();
  const ProxyCells& cells = proxy_->cells();
  auto capability = [&](const std::string& name) { return HttpHeaders{{"x-lanternwick-capability", name}}; };
  const std::string first = pool_digest_name(token, "default", std::string("salt-1"));
  const std::string second = pool_digest_name(token, "default", std::string("salt-2"));
  cells.pool_salts->store(PoolSalts{{"default", "salt-1"}});
  EXPECT_EQ(post("/claude/default/v1/messages", capability(first))->status, 200);
  cells.pool_salts->store(PoolSalts{{"default", "salt-2"}});
  EXPECT_EQ(post("/claude/default/v1/messages", capability(first))->status, 401);
  EXPECT_EQ(post("/claude/default/v1/messages", capability(second))->status, 200);
}

TEST_F(OneLoopPipelineTest, ARequestWithNothingChangedStaysOnItsLoopUntilItIsForwarded) {
  ASSERT_EQ(pool_bearer(), "Bearer sk-ant-oat01-one");  // the loop keeps the choice's reads
  const size_t handed_over = runtime_->blocking_pool().jobs_submitted();
  EXPECT_EQ(pool_bearer(), "Bearer sk-ant-oat01-one");
  EXPECT_EQ(own_route_bearer(), "Bearer sk-ant-oat01-one");  // its credential is kept already
  EXPECT_EQ(runtime_->blocking_pool().jobs_submitted(), handed_over) << "no step left the loop";
}

TEST_F(OneLoopPipelineTest, ManyRequestsAtOnceLeaveTheirProviderConnectionsForTheNext) {
  constexpr size_t kAtOnce = 12;  // more than a client keeps for one origin unless told otherwise
  const size_t accepted_before = fake_->connections_accepted();
  for (int wave = 0; wave < 2; ++wave) {
    auto held = std::make_shared<AsyncGate>();
    const size_t seen = fake_->requests().size();
    for (size_t i = 0; i < kAtOnce; ++i) {
      FakeAnswer answer = FakeAnswer::json(200, "{}");
      answer.hold = held;
      fake_->enqueue(answer);
    }
    std::vector<std::future<int>> statuses;
    for (size_t i = 0; i < kAtOnce; ++i) {
      statuses.push_back(std::async(std::launch::async, [&] {
        auto response = post("/claude/default/v1/messages", bearer(proxy_->token()));
        return response.ok() ? response->status : 0;
      }));
    }
    // The whole wave is at the provider, each on a connection of its own, before any is answered.
    while (fake_->requests().size() < seen + kAtOnce) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake_->requests().size(), seen + kAtOnce);
    held->open();
    for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  }
  EXPECT_EQ(fake_->connections_accepted() - accepted_before, kAtOnce) << "the second wave reused the first's";
}

TEST_F(ProxyPipelineTest, AllSixtyFourSlotsInUseRefusesAtOnce) {
  add_account("one", "sk-ant-oat01-one", true);
  start();
  std::vector<RequestSlot> taken;
  for (int i = 0; i < 65; ++i) {
    if (auto slot = proxy_->cells().request_slots->try_take()) taken.push_back(std::move(*slot));
  }
  EXPECT_EQ(taken.size(), 64u);
  auto busy = post("/claude/default/v1/messages", bearer(proxy_->token()));
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, error_body(proxy_message::kBusy));
  taken.clear();
  fake_->enqueue(FakeAnswer::json(200, "{}"));
  EXPECT_EQ(post("/claude/default/v1/messages", bearer(proxy_->token()))->status, 200);
  // The answer's slot comes back once the server has let go of the finished answer.
  while (proxy_->cells().request_slots->available() != 64) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy_->cells().request_slots->available(), 64u);
}

TEST_F(ProxyPipelineTest, TheAutomaticCodexRouteServesTheFoldersGroupOrPassesOnTheAgentsOwnSignIn) {
  add_account("codex", "codex-oat", true, AccountKind::oauth, Provider::codex, std::string("acct-7"));
  start();
  proxy_->cells().codex_folder_groups->store(std::vector<FolderGroup>{{"/work", "default"}});
  fake_->set_fallback(FakeAnswer::json(200, "{}"));
  const std::string auto_cap = pool_digest_name(proxy_->token(), "_auto", std::nullopt);

  HttpHeaders wrong{{"x-lanternwick-capability", pool_digest_name(proxy_->token(), "default", std::nullopt)}};
  EXPECT_EQ(post("/codex/_auto/v1/responses", wrong)->status, 401);
  HttpHeaders agent{{"x-lanternwick-capability", auto_cap}, {"authorization", "Bearer agent-own"},
                    {"chatgpt-account-id", "agent-acct"}, {"keep-alive", "timeout=5"}, {"x-custom", "kept"}};
  EXPECT_EQ(post("/codex/_auto/v1/chat/completions", agent)->status, 404);

  EXPECT_EQ(post("/codex/_auto/v1/responses", agent, R"({"input":"<cwd>/work/app</cwd>"})")->status, 200);
  EXPECT_EQ(post("/codex/_auto/v1/responses", agent, R"({"input":"<cwd>/elsewhere</cwd>"})")->status, 200);
  auto received = fake_->requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(received[0].headers.first("authorization"), "Bearer codex-oat");
  EXPECT_EQ(received[0].headers.first("chatgpt-account-id"), "acct-7");
  EXPECT_EQ(received[0].headers.count("x-custom"), 0u);

  EXPECT_EQ(received[1].target, "/backend-api/codex/responses");
  EXPECT_EQ(received[1].headers.first("authorization"), "Bearer agent-own");
  EXPECT_EQ(received[1].headers.first("chatgpt-account-id"), "agent-acct");
  EXPECT_EQ(received[1].headers.first("x-custom"), "kept");
  EXPECT_EQ(received[1].headers.count("keep-alive"), 0u);
  EXPECT_EQ(received[1].headers.count("x-lanternwick-capability"), 0u);
  // Only the request of the group was counted.
  EXPECT_EQ(proxy_->tallies()->take().size(), 1u);
}

}  // namespace
}  // namespace lanternwick
